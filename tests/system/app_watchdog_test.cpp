// The running daemon on car 0101: the service threads come up, and with no command the
// watchdog's stop runs on the fifth tick after the threads start and then every tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/daemon_rig.h"
#include "support/scenario.h"
#include "support/tempdir.h"
#include "support/trace.h"

using namespace std::chrono_literals;

namespace {

// Time of the calibration write, the last start-up step on the bus before the threads.
std::optional<double> calibration_time(const std::vector<TraceEvent>& ev)
{
    for (const TraceEvent& e : trace_ops(ev, "i2c_write")) {
        if (!e.bytes.empty() && e.bytes[0] == 0x05)
            return e.t;
    }
    return std::nullopt;
}

// The first write of each stop of car 0101 (pin 21 back to the middle) after t0.
std::vector<double> stops_after(const std::vector<TraceEvent>& ev, double t0)
{
    std::vector<double> t;
    for (const TraceEvent& e : trace_ops(ev, "pwmWrite")) {
        if (e.t > t0 && e.pin == 21 && e.value == 75)
            t.push_back(e.t);
    }
    return t;
}

TEST(Watchdog, StopsOnTheFifthTickAndThenEveryTick)
{
    TempDir root;
    root.write("Deviceld.txt", "RC010100000001\n");
    DaemonProcess d(root.path());
    ASSERT_TRUE(d.started());

    double t0 = 0;
    ASSERT_TRUE(d.wait_for_trace(
        [&](const std::vector<TraceEvent>& ev) {
            auto cal = calibration_time(ev);
            if (!cal)
                return false;
            t0 = *cal;
            auto stops = stops_after(ev, t0);
            return !stops.empty() && stops.back() - t0 >= 2.0;
        },
        15s))
        << "log:\n"
        << d.log_text();

    std::vector<double> stops = stops_after(d.trace(), t0);
    std::vector<double> window;
    for (double t : stops) {
        if (t - t0 <= 2.0)
            window.push_back(t);
    }
    ASSERT_FALSE(window.empty());
    // Ticks come after 100 ms sleeps: the fifth no sooner than 500 ms after the threads
    // start (which is a little after the calibration), no stop before it.
    EXPECT_GE(window.front() - t0, 0.45);
    EXPECT_LE(window.front() - t0, 0.9);
    // Ticks 5 to 20 of 2 s at most; a loaded machine may lose a few.
    EXPECT_LE(window.size(), 16u);
    EXPECT_GE(window.size(), 11u);
    for (size_t i = 1; i < window.size(); ++i) {
        double gap = window[i] - window[i - 1];
        EXPECT_GE(gap, 0.09) << "stop " << i;
        EXPECT_LE(gap, 0.35) << "stop " << i;
    }

    EXPECT_TRUE(d.running()) << "the daemon never ends by itself";
    const std::string log = d.log_text();
    EXPECT_NE(log.find("[INFO] Mqttbeat start"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] open cam"), std::string::npos) << log;
}

TEST(Watchdog, ModelZeroTicksWithoutStop)
{
    TempDir root;
    root.write("Deviceld.txt", "RC999900000001\n");
    DaemonProcess d(root.path());
    ASSERT_TRUE(d.wait_for_log("open cam", 10s)) << d.log_text();
    ASSERT_TRUE(d.wait_for_log("1:app2dev/00000000000000,2:dev2app/00000000000000,3:00000000000000", 1s));
    const double since = trace_now();
    // Long enough for a dozen ticks.
    ASSERT_FALSE(d.wait_for_trace(
        [&](const std::vector<TraceEvent>& ev) {
            for (const TraceEvent& e : ev) {
                if (e.t > since && (e.op == "pwmWrite" || e.op == "digitalWrite"))
                    return true;
            }
            return false;
        },
        1200ms));
    EXPECT_TRUE(d.running());
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The tick measured: medians, so that a loaded machine's late ticks do not count, while
// a tick of 120 ms (a watchdog of 0.6 s) does.
TEST(Watchdog, TickIs100MsAndTheFirstStopComesOnTheFifth)
{
    DaemonRig rig;
    ASSERT_TRUE(rig.start());
    DaemonProcess& d = *rig.daemon;
    const std::string forward = drive_command(1, 120);  // throttle 65
    const auto moved = [&](double after) { return last_event(d.trace(), is_write("pwmWrite", 21, 65), after); };
    const auto stop_after = [&](double after) { return first_event(d.trace(), is_write("pwmWrite", 21, 75), after); };
    ASSERT_TRUE(rig.commands_count(forward, [&] { return moved(0).has_value(); }));

    std::vector<double> span, delay;  // stop before a command to the stop after it; command to that stop
    for (int i = 0; i < 7; ++i) {
        // Right after a stop, so that the command lands late in a tick.
        const std::optional<double> before = stop_after(*moved(0));
        ASSERT_TRUE(poll_until([&] { return stop_after(*before).has_value(); }, 2s, 1ms)) << d.log_text();
        const double tick = *stop_after(*before);
        ASSERT_TRUE(rig.app.publish(rig.command_topic(), forward));
        std::optional<double> command, stop;
        ASSERT_TRUE(poll_until([&] { return (command = moved(tick)) && (stop = stop_after(*command)); }, 3s, 1ms))
            << d.log_text();
        double prev = tick;
        for (const TraceEvent& e : trace_ops(d.trace(), "pwmWrite")) {
            if (e.pin == 21 && e.value == 75 && e.t > tick && e.t < *command)
                prev = e.t;  // a tick between ours and the command's arrival
        }
        span.push_back(*stop - prev);
        delay.push_back(*stop - *command);
    }
    // Successive stops of one idle stretch (the start-up's and those between commands).
    std::vector<double> gaps;
    std::optional<double> last;
    for (const TraceEvent& e : trace_ops(d.trace(), "pwmWrite")) {
        if (e.pin != 21)
            continue;
        if (e.value == 75 && last)
            gaps.push_back(e.t - *last);
        last = e.value == 75 ? std::optional<double>(e.t) : std::nullopt;
    }
    gaps.erase(gaps.begin());  // from the set-up's write to the first stop
    ASSERT_GE(gaps.size(), 20u);
    EXPECT_GE(median(gaps), 0.095);
    EXPECT_LE(median(gaps), 0.108) << "the watchdog's tick";
    EXPECT_GE(median(span), 0.49);
    EXPECT_LE(median(span), 0.54) << "five ticks from the last stop before a command to the first after it";
    EXPECT_GE(median(delay), 0.40);
    EXPECT_LE(median(delay), 0.52) << "the first stop after the last command";
}

}  // namespace
