#include "app/thread_main.h"

#include "actuation/control.h"
#include "camera/opensh.h"
#include "common/config.h"
#include "common/delay.h"
#include "common/log.h"
#include "mqtt/mqtt.h"
#include "platform/trace_batch.h"
#include "sensors/ip.h"

pthread_t thread[5];

int thread_start(ThreadEntry f0, ThreadEntry f1, ThreadEntry f2, ThreadEntry f3, ThreadEntry f4)
{
    const ThreadEntry entries[5] = {f0, f1, f2, f3, f4};
    const int fail_at = settings().test_fail_thread;
    for (int i = 0; i < 5; ++i) {
        if (i == fail_at || pthread_create(&thread[i], nullptr, entries[i], nullptr) != 0) {
            my_zlog_error("Failed to create thread %d", i);
            return i + 1;
        }
    }
    return 0;
}

void thread_end()
{
    for (pthread_t t : thread)
        pthread_join(t, nullptr);
}

void watchdog_tick()
{
    platform::TraceBatch trace_batch;  // a stop's lines in one write
    control::tick();
}

void* AppExit(void*)
{
    for (;;) {
        Delay_Ms(0, 100);
        watchdog_tick();
    }
}

void* Mqttbeat(void*)
{
    my_zlog_info("Mqttbeat start");
    Delay_Ms(settings().telemetry_delay_s, 0);
    for (;;) {
        ipaddr();
        Delay_Ms(3, 0);
        mqtt_wirte();
    }
}

void* opensh(void*)
{
    Delay_Ms(settings().thread_delay_s, 0);
    my_zlog_info("open cam");
    opencamsh();  // blocks while the browser runs
    return nullptr;
}

void* Mqtt_onnect(void*)
{
    Delay_Ms(settings().thread_delay_s, 0);
    // Without a client there is nothing to run: try again after a pause.
    while (mqtt_init() != 0)
        Delay_Ms(5, 0);
    for (;;) {
        mqtt_create(mosq);
        mqtt_cycle(mosq);
    }
}

void delay_count_tick()
{
    int32_t now = device_delay_count.fetch_add(1) + 1;
    // Compare-exchange, so that a reset to 0 in between is not overwritten by the cap.
    if (now > 9999)
        device_delay_count.compare_exchange_strong(now, 10000);
}

void* delay_count(void*)
{
    for (;;) {
        // Held at 10000 the count cannot change until a reset: sleep until one comes.
        device_delay_count.wait(10000);
        Delay_Ms(0, 1);
        delay_count_tick();
    }
}
