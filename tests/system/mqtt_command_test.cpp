// Commands through a real broker into the running daemon: the watchdog stop after the
// last command, a pin command on the tank, an ID change, and a flood of drive commands.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "support/daemon.h"
#include "support/daemon_rig.h"
#include "support/poll.h"
#include "support/scenario.h"
#include "support/tempdir.h"
#include "support/trace.h"

using namespace std::chrono_literals;

namespace {

// Car 0101 forward at 60: pin 21 to 70; its stop puts pins 21 and 2 back to 75.
const std::string kDrive = drive_command(1, 60);

std::vector<double> writes(const std::vector<TraceEvent>& ev, const char* op, int pin, int value, double after = 0)
{
    std::vector<double> t;
    for (const TraceEvent& e : trace_ops(ev, op))
        if (e.t > after && e.pin == pin && e.value == value)
            t.push_back(e.t);
    return t;
}

class MqttCommandTest : public ::testing::Test {
protected:
    // Starts the daemon on this ID and returns once its commands count: subscribed, and
    // past the stale window (a probe command has taken effect).
    void start(const std::string& id, const std::string& probe, const char* op, int pin, int value)
    {
        topic = protocol::command_topic(id);
        ASSERT_TRUE(rig.start_daemon(id));
        const double t0 = trace_now();
        ASSERT_TRUE(poll_until(
            [&] { return app.publish(topic, probe) && !writes(daemon->trace(), op, pin, value, t0).empty(); }, 12s,
            100ms))
            << daemon->log_text();
    }

    DaemonRig rig;
    TempDir& root = rig.root;
    TestClient& app = rig.app;
    std::unique_ptr<DaemonProcess>& daemon = rig.daemon;
    std::string topic;
};

TEST_F(MqttCommandTest, WatchdogStopsTheCarHalfASecondAfterTheLastCommandOnly)
{
    start("RC010100000001", kDrive, "pwmWrite", 21, 70);
    // Commands every 200 ms for 2 s: no stop in between.
    const double burst = trace_now();
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(app.publish(topic, kDrive));
        std::this_thread::sleep_for(200ms);
    }
    // Then silence: the stop follows the last drive by 400 to 600 ms.
    double last = 0;
    ASSERT_TRUE(daemon->wait_for_trace(
        [&](const auto& ev) {
            auto drives = writes(ev, "pwmWrite", 21, 70, burst);
            if (drives.size() < 10)
                return false;
            last = drives.back();
            return !writes(ev, "pwmWrite", 2, 75, last).empty();
        },
        5s))
        << daemon->log_text();
    const auto ev = daemon->trace();
    const auto drives = writes(ev, "pwmWrite", 21, 70, burst);
    // A last probe of start() may land after the mark too.
    EXPECT_GE(drives.size(), 10u);
    EXPECT_TRUE(writes(ev, "pwmWrite", 21, 75, drives.front()).size() == writes(ev, "pwmWrite", 21, 75, last).size())
        << "a stop came between two commands";
    const double stop21 = writes(ev, "pwmWrite", 21, 75, last).front();
    const double stop2 = writes(ev, "pwmWrite", 2, 75, last).front();
    EXPECT_GE(stop21 - last, 0.39);
    EXPECT_LE(stop21 - last, 0.6);
    EXPECT_LE(stop2 - last, 0.6);
}

TEST_F(MqttCommandTest, PinCommandOnTank0201IsHighThenLowAgain)
{
    const std::string high = protocol::pin_command(21, 1);
    start("RC020100000001", high, "digitalWrite", 21, 1);
    const double on = writes(daemon->trace(), "digitalWrite", 21, 1).back();
    ASSERT_TRUE(
        daemon->wait_for_trace([&](const auto& ev) { return !writes(ev, "digitalWrite", 21, 0, on).empty(); }, 2s));
    EXPECT_LE(writes(daemon->trace(), "digitalWrite", 21, 0, on).front() - on, 0.6);
}

TEST_F(MqttCommandTest, IdChangeTakesEffectAfterTheRestart)
{
    start("RC010100000001", kDrive, "pwmWrite", 21, 70);
    ASSERT_TRUE(app.publish(topic, R"({"device_id":{"id":"RC010100000002","date":"202612220405"}})"));
    ASSERT_TRUE(daemon->wait_for_log("接收到设备号更改", 5s)) << daemon->log_text();
    const auto shells = trace_ops(daemon->trace(), "shell");
    ASSERT_FALSE(shells.empty());
    EXPECT_EQ(shells.back().command, "sudo reboot");
    EXPECT_EQ(root.read("Deviceld.txt"), "RC010100000002");
    EXPECT_EQ(root.read("deviceback/Deviceld.txt.202612220405"), "RC010100000001\n");

    // The "reboot": the daemon starts again and serves the new ID's topics.
    daemon.reset();
    start("RC010100000002", kDrive, "pwmWrite", 21, 70);
    EXPECT_NE(daemon->log_text().find("1:app2dev/RC010100000002,2:dev2app/RC010100000002,3:RC010100000002"),
              std::string::npos);
}

TEST_F(MqttCommandTest, FloodOfDriveCommandsIsAppliedInFull)
{
    start("RC010100000001", kDrive, "pwmWrite", 21, 70);
    // A last probe of start() may still be on its way: the stop after it says it is not.
    ASSERT_TRUE(daemon->wait_for_trace(
        [](const auto& ev) {
            const auto drives = writes(ev, "pwmWrite", 21, 70);
            return !drives.empty() && !writes(ev, "pwmWrite", 21, 75, drives.back()).empty();
        },
        5s));
    const double t0 = trace_now();
    constexpr size_t kCount = 5000;
    for (size_t i = 0; i < kCount; ++i)
        ASSERT_TRUE(app.publish(topic, kDrive));
    EXPECT_TRUE(daemon->wait_for_trace(
        [&](const auto& ev) { return writes(ev, "pwmWrite", 21, 70, t0).size() >= kCount; }, 30s))
        << writes(daemon->trace(), "pwmWrite", 21, 70, t0).size() << " of " << kCount;
    EXPECT_EQ(writes(daemon->trace(), "pwmWrite", 21, 70, t0).size(), kCount);
    // Still serving: a pin command after the flood is answered.
    const double t1 = trace_now();
    ASSERT_TRUE(app.publish(topic, kDrive));
    EXPECT_TRUE(
        daemon->wait_for_trace([&](const auto& ev) { return !writes(ev, "pwmWrite", 21, 70, t1).empty(); }, 5s));
    EXPECT_TRUE(daemon->running());
}

}  // namespace
