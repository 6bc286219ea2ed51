#include "app/thread_main.h"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <ctime>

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

timespec watchdog_next_deadline(const timespec& last, const timespec& now)
{
    constexpr long kPeriodNs = 100'000'000;
    constexpr long kSecondNs = 1'000'000'000;
    auto plus_period = [](timespec t) {
        t.tv_nsec += kPeriodNs;
        if (t.tv_nsec >= kSecondNs) {
            t.tv_nsec -= kSecondNs;
            ++t.tv_sec;
        }
        return t;
    };
    const timespec next = plus_period(last);
    const bool passed = next.tv_sec < now.tv_sec || (next.tv_sec == now.tv_sec && next.tv_nsec <= now.tv_nsec);
    return passed ? plus_period(now) : next;
}

namespace {

// With RCNODE_WATCHDOG_RT_PRIORITY the watchdog alone runs real-time: it wakes ten times a
// second for a few microseconds of work, and on time even while every CPU is busy. Only
// this thread: the browser and the other threads the daemon starts keep normal scheduling.
void watchdog_priority()
{
    const int priority = settings().watchdog_rt_priority;
    if (priority <= 0)
        return;
    sched_param param{};
    param.sched_priority = priority;
    if (int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); rc != 0) {
        char why[128];  // strerror_r: strerror may share one buffer between threads
        my_zlog_warn("Watchdog: real-time priority %d refused (%s): normal scheduling", priority,
                     strerror_r(rc, why, sizeof why));
    } else {
        my_zlog_info("Watchdog: real-time priority %d (SCHED_FIFO)", priority);
    }
}

}  // namespace

void* AppExit(void*)
{
    watchdog_priority();
    // Absolute deadlines 100 ms apart: a tick that wakes late (a busy CPU) does not push
    // back the ones after it, so the rest stays 400-500 ms after the last command plus
    // one wake-up's lateness, not five of them added up.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        deadline = watchdog_next_deadline(deadline, now);
        // A signal's handler (the safe stop's) cuts the sleep: sleep on to the same deadline.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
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
