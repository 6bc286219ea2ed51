// The MQTT thread's loop and the telemetry thread's reports on one client at once, with
// the watchdog ticking beside the commands, as in the running daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "actuation/models.h"
#include "app/thread_main.h"
#include "common/config.h"
#include "common/delay.h"
#include "common/log.h"
#include "identity/judg.h"
#include "mqtt/mqtt.h"
#include "platform/sim.h"
#include "support/broker.h"
#include "support/part_test.h"
#include "support/poll.h"
#include "support/scenario.h"

namespace {

using namespace std::chrono_literals;

const std::string kDrive = drive_command(1, 60);

// The log opens with the broker's settings once the broker runs.
class MqttThreads : public PartTest {
protected:
    // Only the log waits; the board keeps its default start, since the test sets up a model and
    // counts its pin writes.
    MqttThreads() : PartTest(Start{.log = false}) {}
};

TEST_F(MqttThreads, CommandsReportsAndWatchdogShareTheClient)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(root.open_log(broker_settings(broker.port())));
    model_by_index(1)->setup();
    // The topics are shared buffers, so they are filled before the thread that connects and
    // subscribes with them starts.
    std::snprintf(TOPIC_middle, sizeof TOPIC_middle, "app2dev/RC010100000001");
    std::snprintf(TOPIC2_middle, sizeof TOPIC2_middle, "dev2app/RC010100000001");
    std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "RC010100000001");

    ASSERT_EQ(mqtt_init(), 0);
    mosquitto* client = mosq.load();
    std::thread mqtt([client] {
        mqtt_create(client);
        mqtt_cycle(client);
    });
    std::atomic<bool> stop{false};
    std::thread watchdog([&] {
        while (!stop) {
            watchdog_tick();
            std::this_thread::sleep_for(1ms);
        }
    });
    // Commands are published unretained, so one sent before this subscription exists would never
    // arrive and the count below would fall short of 200.
    ASSERT_TRUE(poll_until([&] { return broker.subscriptions("app2dev/RC010100000001") > 0; }, 5s));

    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    ASSERT_TRUE(app.subscribe("dev2app/RC010100000001"));
    constexpr int kCommands = 200;
    for (int i = 0; i < kCommands; ++i) {
        ASSERT_TRUE(app.publish("app2dev/RC010100000001", kDrive));
        // True for i = 0, 20, ... 180: ten reports from this thread while the other one runs the
        // loop, matching the ten messages awaited below.
        if (i % 20 == 0)
            mqtt_wirte();
    }
    // Recounts the whole trace on each call; a command counts once, by its write of 70 to pin 21.
    auto drives = [&] {
        int n = 0;
        for (const TraceEvent& e : trace_ops(root.trace(), "pwmWrite"))
            n += e.pin == 21 && e.value == 70;
        return n;
    };
    // Equality also catches surplus: a command handled twice pushes the count past 200.
    EXPECT_TRUE(poll_until([&] { return drives() == kCommands; }, 10s)) << drives();
    EXPECT_TRUE(app.wait_for([](const auto& m) { return m.size() == 10; }, 5s)) << app.messages().size();

    stop = true;
    watchdog.join();
    // The disconnect lets mqtt_cycle return, so the join can finish; the client is cleaned up only
    // once no thread uses it.
    mosquitto_disconnect(client);
    mqtt.join();
    mqtt_clean(client);
}

}  // namespace
