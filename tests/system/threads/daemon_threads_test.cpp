// The whole daemon with every thread busy at once: commands on the MQTT thread in bursts
// with gaps, so that the watchdog's stop runs between them; telemetry published beside the
// network loop (with the battery alarm on car 0101); the tank's firing task on the pool
// beside the millisecond counter; then the safe stop. Under ThreadSanitizer the daemon
// binary is instrumented and ends at the first race it sees.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "support/broker.h"
#include "support/daemon.h"
#include "support/daemon_rig.h"
#include "support/poll.h"
#include "support/tempdir.h"
#include "support/trace.h"

using namespace std::chrono_literals;

namespace {

struct ModelCase {
    const char* name;
    const char* id;
    std::string drive;
    std::string pin;  // a pin command
    int pin_number;
};
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class DaemonThreads : public ::testing::TestWithParam<ModelCase> {};

TEST_P(DaemonThreads, CommandsWatchdogTelemetryAndStopRunRaceFree)
{
    const ModelCase& c = GetParam();
    const std::string id = c.id;
    // The camera thread ends as soon as the browser does (at once on the sim board), and
    // main joins the threads in creation order: at the safe stop it is finished and not
    // yet joined, by design. Races are still reported.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    DaemonRig rig({.id = id, .env = {std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") + ":report_thread_leaks=0"}});
    ASSERT_TRUE(rig.start(20s));
    DaemonProcess& d = *rig.daemon;
    TestClient& app = rig.app;
    ASSERT_TRUE(app.subscribe(protocol::report_topic(id)));

    const double t0 = trace_now();
    // Past the stale-message window the first drive is dispatched.
    ASSERT_TRUE(
        poll_until([&] { return app.publish(protocol::command_topic(id), c.drive) && d.log_count("进入pwm控制") > 0; },
                   20s, 100ms))
        << d.log_text();

    // Bursts of commands 20 ms apart, each followed by a gap in which the stop runs.
    for (int burst = 0; burst < 6; ++burst) {
        for (int i = 0; i < 10; ++i) {
            app.publish(protocol::command_topic(id), i % 3 == 2 ? c.pin : c.drive);
            std::this_thread::sleep_for(20ms);
        }
        app.publish(protocol::command_topic(id), "{not json");
        std::this_thread::sleep_for(600ms);
    }
    EXPECT_TRUE(app.wait_for([](const auto& m) { return m.size() >= 2; }, 10s)) << "telemetry";
    bool pin_set = false;
    for (const TraceEvent& e : d.trace())
        pin_set = pin_set || (e.t > t0 && e.pin == c.pin_number && e.value.value_or(0) > 0 &&
                              (e.op == "digitalWrite" || e.op == "softPwmWrite"));
    EXPECT_TRUE(pin_set) << "the pin command never took effect";
    EXPECT_TRUE(d.running()) << d.stderr_text();

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20s), 0) << d.stderr_text();
    EXPECT_EQ(d.stderr_text().find("ThreadSanitizer"), std::string::npos) << d.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Models, DaemonThreads,
                         ::testing::Values(ModelCase{"car_0101", "RC010100000001", protocol::drive_command(1, 60),
                                                     protocol::pin_command(16, 1), 16},
                                           ModelCase{"tank_0202", "RC020200000001", protocol::drive_command(1, 60),
                                                     protocol::pin_command(27, 1), 27}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
