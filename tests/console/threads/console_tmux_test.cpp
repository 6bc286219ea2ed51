// The interactive console in a real terminal: tmux runs it against a real broker and the
// daemon on the simulated board; keys go in with send-keys, the screen comes back with
// capture-pane.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "console_run.h"
#include "support/broker.h"
#include "support/daemon.h"
#include "support/daemon_rig.h"
#include "support/http_server.h"
#include "support/poll.h"
#include "support/tempdir.h"
#include "support/trace.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kId = "RC010100000001";

class ConsoleTmuxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (run_program("tmux", {"-V"}, {}).status != 0)
            GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh)";
    }

    // The daemon on car 0101 (with these settings besides the broker's), and the console
    // attached to it in a tmux session of 150 x 40 (or of another model and size).
    void start(std::vector<std::string> daemon_env = {}, const std::string& id = kId, const char* cols = "150",
               const char* rows = "40")
    {
        rig = std::make_unique<DaemonRig>(
            DaemonRig::Options{.id = id, .version = "sim-1.0.0\n", .env = std::move(daemon_env)});
        ASSERT_TRUE(rig->start());
        daemon = rig->daemon.get();
        std::vector<std::string> args{"new-session", "-d", "-s", "rc", "-x", cols, "-y", rows};
        for (const std::string& e : rig->broker.daemon_env()) {
            args.push_back("-e");
            args.push_back(e);
        }
        // The shell keeps the console's exit status for the test.
        args.push_back(std::string(RCNODE_CONSOLE_BINARY) + " --id " + id + " --trace " + daemon->trace_path() +
                       "; echo $? >" + sock.file("status"));
        ConsoleRun r = tmux(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void TearDown() override { tmux({"kill-server"}); }

    ConsoleRun tmux(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"-S", sock.file("tmux.sock")});
        return run_program("tmux", args, {}, 10s);
    }

    std::string screen() const { return tmux({"capture-pane", "-p", "-t", "rc"}).out; }
    void key(const char* k) const { tmux({"send-keys", "-t", "rc", k}); }
    bool shows(const std::string& text, std::chrono::milliseconds timeout) const
    {
        return poll_until([&] { return screen().find(text) != std::string::npos; }, timeout, 50ms);
    }
    bool wrote(const char* op, int pin, int value, double after) const
    {
        for (const TraceEvent& e : trace_ops(daemon->trace(), op)) {
            if (e.t > after && e.pin == pin && e.value == value)
                return true;
        }
        return false;
    }

    TempDir sock;
    std::unique_ptr<DaemonRig> rig;
    DaemonProcess* daemon = nullptr;
};

TEST_F(ConsoleTmuxTest, KeysDriveTheCarAndTheScreenShowsItsState)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(shows("connected to 127.0.0.1:", 10s)) << screen();
    ASSERT_TRUE(shows("telemetry  12.00 V  0.50 A", 10s)) << screen();
    EXPECT_NE(screen().find("version sim-1.0.0"), std::string::npos) << screen();

    // Up arrow at magnitude 100: forward, pin 21 to 68. The daemon drops commands in its
    // first seconds, so the key is pressed again until one counts.
    const double t0 = trace_now();
    ASSERT_TRUE(poll_until(
        [&] {
            key("Up");
            return wrote("pwmWrite", 21, 68, t0) &&
                   screen().find("pin 21    68  1.36 ms  forward -7") != std::string::npos;
        },
        15s, 200ms))
        << screen() << daemon->log_text();

    // Released: the console's stop and the watchdog bring it back to neutral.
    const double released = trace_now();
    ASSERT_TRUE(poll_until([&] { return wrote("pwmWrite", 21, 75, released); }, 3s));
    EXPECT_TRUE(shows("pin 21    75  1.50 ms  neutral", 3s)) << screen();
    EXPECT_TRUE(shows("watchdog   resting", 3s)) << screen();

    // '+' twice: magnitude 120, forward 111..120 gives 65.
    key("+");
    key("+");
    EXPECT_TRUE(shows("magnitude  120", 2s)) << screen();
    const double t1 = trace_now();
    key("w");
    EXPECT_TRUE(poll_until([&] { return wrote("pwmWrite", 21, 65, t1); }, 3s)) << screen();

    // The pin keys follow the car's outputs: [z] is pin 26.
    EXPECT_NE(screen().find("[z]26:"), std::string::npos) << screen();
    const double t2 = trace_now();
    key("z");
    EXPECT_TRUE(poll_until([&] { return wrote("digitalWrite", 26, 1, t2); }, 3s)) << screen();

    // Reboot asks first; anything but y cancels.
    key("r");
    EXPECT_TRUE(shows("Reboot RC010100000001? y to confirm", 2s)) << screen();
    key("x");
    EXPECT_TRUE(shows("cancelled", 2s)) << screen();
    EXPECT_TRUE(trace_ops(daemon->trace(), "shell").empty() ||
                trace_ops(daemon->trace(), "shell").back().command != "sudo reboot");

    key("q");
    EXPECT_TRUE(poll_until([&] { return tmux({"has-session", "-t", "rc"}).status != 0; }, 3s)) << screen();
    EXPECT_TRUE(poll_until([&] { return sock.read("status") == "0\n"; }, 3s)) << sock.read("status");
}

TEST_F(ConsoleTmuxTest, KeysWaitForTheDaemonAndTheMagnitudeStopsAtEachRange)
{
    // The first report 4 s + 3 s after the start: the console is up well before it.
    ASSERT_NO_FATAL_FAILURE(start({"RCNODE_TELEMETRY_DELAY_S=4"}));
    ASSERT_TRUE(shows("connected to 127.0.0.1:", 10s)) << screen();
    EXPECT_NE(screen().find("waiting for the daemon (commands count about 5 s after its start)"), std::string::npos)
        << screen();
    const double t0 = trace_now();
    key("Up");
    EXPECT_TRUE(shows("key not sent: waiting for the daemon", 2s)) << screen();

    // Ready with the first report: the same key now reaches the outputs.
    ASSERT_TRUE(shows("the daemon takes commands", 15s)) << screen();
    EXPECT_TRUE(shows(" 1 report)", 2s)) << screen();  // one, not "1 reports"
    EXPECT_EQ(screen().find("waiting for the daemon"), std::string::npos) << screen();
    EXPECT_FALSE(wrote("pwmWrite", 21, 68, t0)) << "a key sent before the daemon was ready";
    const double ready = trace_now();
    key("Up");
    EXPECT_TRUE(poll_until([&] { return wrote("pwmWrite", 21, 68, ready); }, 3s)) << screen();

    // '+' far past 255: the magnitude stops at the drive's end, steering sends its own end
    // (120: 180 degrees, pulse 125), which moves the servo.
    for (int i = 0; i < 20; ++i)
        key("+");
    EXPECT_TRUE(shows("magnitude  200   sends drive 200 (50-200)  steering 120 (45-120)", 2s)) << screen();
    const double t1 = trace_now();
    key("a");
    EXPECT_TRUE(poll_until([&] { return wrote("pwmWrite", 2, 125, t1); }, 3s)) << screen();
    key("q");
}

TEST_F(ConsoleTmuxTest, TheScreenShowsTheBatteryAlarm)
{
    // 10.4 V is below both thresholds: while idle, each report pulses both lamps and the
    // buzzer, too briefly to catch lit, so the screen says when each was last lit.
    HttpServer settings([](const HttpRequest&) {
        return reply(200, R"({"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true,"warn_voltage":11.1,)"
                          R"("err_voltage":10.5,"shot_speed":0.7}})");
    });
    ASSERT_NO_FATAL_FAILURE(
        start({"RCNODE_SETTINGS_URL=" + settings.url("/api/v1/device/config"), "RCNODE_SIM_BATTERY_V=10.4"}));
    ASSERT_TRUE(shows("telemetry  10.40 V", 10s)) << screen();
    EXPECT_TRUE(poll_until(
        [&] {
            const std::string s = screen();
            return s.find("warning (16) off, lit") != std::string::npos &&
                   s.find("battery (20) off, lit") != std::string::npos &&
                   s.find("buzzer (22) off, lit") != std::string::npos;
        },
        8s, 100ms))
        << screen();
    EXPECT_TRUE(shows("watchdog   resting", 1s)) << screen();
}

TEST_F(ConsoleTmuxTest, TheScreenShowsTheMachineStatusBesideTheTelemetry)
{
    ASSERT_NO_FATAL_FAILURE(start({"RCNODE_MQTT_STATUS=on"}));
    ASSERT_TRUE(shows("telemetry  12.00 V", 10s)) << screen();
    EXPECT_TRUE(shows("reports)  machine online", 5s)) << screen();
    daemon->signal(SIGKILL);
    EXPECT_TRUE(shows("reports)  machine offline", 10s)) << screen();
}

// At 80 x 24 every key and state of the model with the most pins is on the screen; its
// arrows say why they send nothing; a pin key holds the outputs and the watchdog line says
// so from the first write.
TEST_F(ConsoleTmuxTest, EightyByTwentyFourShowsTheTankWithoutDrive)
{
    ASSERT_NO_FATAL_FAILURE(start({}, "RC020100000001", "80", "24"));
    ASSERT_TRUE(shows("the daemon takes commands", 15s)) << screen();
    const std::string s = screen();
    for (const char* must : {"[1]2:", "[v]27:", "space stop", "q quit", "watchdog   ", "buzzer (22)", "last sent -",
                             "drive      none on this model"})
        EXPECT_NE(s.find(must), std::string::npos) << must << "\n" << s;
    EXPECT_EQ(s.find("magnitude"), std::string::npos) << s;

    key("Up");
    EXPECT_TRUE(shows("key not sent: tank 0201 has no drive; the pin keys switch its outputs", 2s)) << screen();
    // The daemon drops commands in its first seconds: the key again until one counts, the
    // screen holding from the first write.
    const double t0 = trace_now();
    ASSERT_TRUE(poll_until(
        [&] {
            key("v");
            return wrote("digitalWrite", 27, 1, t0) && screen().find("watchdog   holding") != std::string::npos;
        },
        15s, 200ms))
        << screen() << daemon->log_text();
    EXPECT_NE(screen().find("[v]27:1"), std::string::npos) << screen();
    // Released: the watchdog's stop brings pin 27 low again.
    EXPECT_TRUE(shows("[v]27:0", 3s)) << screen();
    // This trace keeps every repeat: the stop is seen each 100 ms.
    EXPECT_TRUE(shows("watchdog   resting", 3s)) << screen();
    key("q");
}

TEST_F(ConsoleTmuxTest, EightyByTwentyFourShowsTheBoatsTurnLatch)
{
    ASSERT_NO_FATAL_FAILURE(start({}, "RC030100000001", "80", "24"));
    ASSERT_TRUE(shows("the daemon takes commands", 15s)) << screen();
    EXPECT_TRUE(shows("turn latch off", 1s)) << screen();
    EXPECT_NE(screen().find("q quit"), std::string::npos) << screen();
    key("Left");
    EXPECT_TRUE(shows("turn latch left", 2s)) << screen();
    EXPECT_NE(screen().find("last sent mode 3 val 100 (left key)"), std::string::npos) << screen();
    // Released, the console's val 0 clears it.
    EXPECT_TRUE(shows("turn latch off", 3s)) << screen();
    key("q");
}

}  // namespace
