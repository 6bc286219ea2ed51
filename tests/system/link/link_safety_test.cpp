// The running daemon against a real mosquitto: nothing but a fresh command moves or
// reboots the machine, refusals back off, the link says when it is deaf or down, every
// signal that ends the process goes through the safe stop, and payloads cannot forge or
// flood the log.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "support/daemon.h"
#include "support/poll.h"
#include "support/scenario.h"
#include "support/spawn.h"
#include "support/tempdir.h"
#include "support/trace.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kId = "RC010100000001";
constexpr const char* kCommandTopic = "app2dev/RC010100000001";
constexpr const char* kFallbackTopic = "app2dev/00000000000000";
// A download notice: logged, moves nothing; a fresh one marks that everything sent
// before it has been handled.
constexpr const char* kMarker = R"({"down":{}})";
constexpr const char* kMarkerLogged = "接收到dowwnload下载";

// Car 0101 forward at val 60: pin 21 to 70.
bool drove_after(const DaemonProcess& d, double t0)
{
    return last_event(d.trace(), is_write("pwmWrite", 21, 70), t0).has_value();
}

bool drive_and_see(TestClient& app, const DaemonProcess& d, std::chrono::milliseconds limit = 15s)
{
    const double t0 = trace_now();
    return publish_until(app, kCommandTopic, drive_command(1, 60), [&] { return drove_after(d, t0); }, limit);
}

// Seconds of the day at which each log line holding `text` was written.
std::vector<double> log_times(const std::string& log, const std::string& text)
{
    std::vector<double> times;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        int h = 0;
        int m = 0;
        double s = 0;
        if (line.find(text) != std::string::npos && std::sscanf(line.c_str(), "%*d-%*d-%*d %d:%d:%lf", &h, &m, &s) == 3)
            times.push_back(h * 3600.0 + m * 60.0 + s);
    }
    return times;
}

std::vector<double> gaps(const std::vector<double>& times)
{
    std::vector<double> out;
    for (size_t i = 1; i < times.size(); ++i)
        out.push_back(times[i] - times[i - 1]);
    return out;
}

// Each gap near its expected length: never shorter, at most 3 s longer. A loaded machine
// stretches it, and when an attempt's connection drops before its refusal is read the
// client library can make the attempt again by itself after its own 2 s delay.
void expect_back_off(const std::vector<double>& got, const std::vector<double>& expected)
{
    ASSERT_GE(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_GE(got[i], expected[i] - 0.3) << "gap " << i;
        EXPECT_LE(got[i], expected[i] + 3.0) << "gap " << i;
    }
}

class LinkSafety : public ::testing::Test {
protected:
    void SetUp() override { root.write("Deviceld.txt", std::string(kId) + "\n"); }
    TempDir root;
};

// ---- Retained commands -------------------------------------------------------------

struct RetainedCase {
    const char* name;
    const char* id;
    const char* topic;
    std::string payload;
};

void PrintTo(const RetainedCase& c, std::ostream* os) { *os << c.name; }

class RetainedCommand : public LinkSafety, public ::testing::WithParamInterface<RetainedCase> {};

// Broker-side retained messages reach the daemon at its first subscription and again
// after a broker restart; the daemon's own thread delay (5 s) puts both past the stale
// window.
TEST_P(RetainedCommand, IsNeverObeyedAtStartNorAfterABrokerRestart)
{
    const RetainedCase& c = GetParam();
    root.write("Deviceld.txt", std::string(c.id) + "\n");
    Broker broker(Broker::Options{.persistence = true});
    ASSERT_TRUE(broker.start());
    {
        TestClient app(broker);
        ASSERT_TRUE(app.connect());
        ASSERT_TRUE(app.publish(c.topic, c.payload, true));
        // Seen by a new subscriber as retained: the broker holds it.
        ASSERT_TRUE(app.subscribe(c.topic));
        ASSERT_TRUE(app.wait_for([](auto& m) { return !m.empty() && m[0].retain; }, 5s));
    }
    std::vector<std::string> env = broker.daemon_env();
    env.push_back("RCNODE_THREAD_DELAY_S=5");
    DaemonProcess d(root.path(), env);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round == 1 ? "at start" : "after a broker restart");
        if (round == 2) {
            broker.stop();
            ASSERT_TRUE(broker.start());
        }
        ASSERT_TRUE(poll_until([&] { return broker.subscriptions(c.topic) >= round; }, 20s))
            << d.log_text() << broker.log_text();
        TestClient app(broker);
        ASSERT_TRUE(app.connect());
        ASSERT_TRUE(publish_until(app, c.topic, kMarker, [&] { return d.log_count(kMarkerLogged) >= round; }))
            << d.log_text();
    }
    for (const TraceEvent& e : trace_ops(d.trace(), "shell"))
        EXPECT_NE(e.command, "sudo reboot");
    for (const TraceEvent& e : trace_ops(d.trace(), {"pwmWrite", "digitalWrite", "softPwmWrite"}))
        EXPECT_TRUE((e.op == "pwmWrite" && e.value == 75) || (e.op != "pwmWrite" && e.value == 0))
            << "an output moved: " << trace_compact(e);
    EXPECT_EQ(read_file(root.file("Deviceld.txt")), std::string(c.id) + "\n");
    EXPECT_EQ(d.log_count("设备ID:"), 0) << d.log_text();
    EXPECT_TRUE(d.running());
}

INSTANTIATE_TEST_SUITE_P(
    Link, RetainedCommand,
    ::testing::Values(RetainedCase{"reboot", kId, kCommandTopic,
                                   R"({"head":{"message_type":1},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})"},
                      RetainedCase{"drive_at_200", kId, kCommandTopic, drive_command(1, 200)},
                      // An unconfigured machine listens on the fallback topic, as every other one does.
                      RetainedCase{"fallback_reboot", "RC999900000001", kFallbackTopic,
                                   R"({"head":{"message_type":1},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})"},
                      RetainedCase{"fallback_id_change", "RC999900000001", kFallbackTopic,
                                   rename_command("RC010100000009", "202501010000")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The stale window and the wall clock -------------------------------------------

// NTP stepping the wall clock back an hour after start must not make every command stale.
TEST_F(LinkSafety, CommandsAreTakenAfterTheWallClockStepsBack)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    std::vector<std::string> env = broker.daemon_env();
    env.push_back(std::string("LD_PRELOAD=") + RCNODE_CLOCK_STEP_SHIM);
    env.push_back("RCNODE_TEST_CLOCK_STEP_FILE=" + root.file("stepped"));
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");  // the shim comes before the sanitizer's runtime
    DaemonProcess d(root.path(), env);
    ASSERT_TRUE(poll_until([&] { return broker.subscriptions(kCommandTopic) >= 1; }, 10s)) << d.log_text();
    root.write("stepped", "");
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    EXPECT_TRUE(drive_and_see(app, d)) << d.log_text();
}

// ---- Refusals back off -------------------------------------------------------------

TEST_F(LinkSafety, RefusedLoginBacksOffDoublingToTenSeconds)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    std::vector<std::string> env = broker.daemon_env();
    env.push_back("RCNODE_MQTT_PASSWORD=not-the-password");
    DaemonProcess d(root.path(), env);
    ASSERT_TRUE(poll_until([&] { return d.log_count("[FATAL] Connection failed") >= 6; }, 50s)) << d.log_text();
    expect_back_off(gaps(log_times(d.log_text(), "[FATAL] Connection failed")), {2, 4, 8, 10, 10});
    // One standard error line per attempt.
    const std::string err = d.stderr_text();
    size_t lines = 0;
    for (size_t at = err.find("Connection failed with code "); at != std::string::npos;
         at = err.find("Connection failed with code ", at + 1))
        ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(d.log_count("[FATAL] Connection failed")));
}

// mosquitto's dynamic-security plugin refuses a subscription its role does not grant
// (0x87): the daemon says so and tries again on the back-off until the rule is added.
TEST_F(LinkSafety, RefusedSubscriptionIsLoggedAndTriedAgainUntilGranted)
{
    Broker broker(Broker::Options{.dynsec = true});
    ASSERT_TRUE(broker.start()) << broker.log_text();
    // Telemetry and the test's commands may be sent; the command topic may not be subscribed.
    ASSERT_TRUE(broker.dynsec("addRoleACL daemon publishClientSend '#' allow 1"));
    DaemonProcess d(root.path(), broker.daemon_env());
    const std::string refused =
        "[ERROR] Subscription to app2dev/RC010100000001 refused by the broker: Not authorized (0x87)";
    ASSERT_TRUE(poll_until([&] { return d.log_count(refused) >= 3; }, 20s)) << d.log_text() << broker.log_text();
    expect_back_off(gaps(log_times(d.log_text(), refused)), {2, 4});

    ASSERT_TRUE(broker.dynsec(std::string("addRoleACL daemon subscribePattern ") + kCommandTopic + " allow 1"));
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    EXPECT_TRUE(drive_and_see(app, d, 20s)) << d.log_text();
    EXPECT_TRUE(d.running());
}

// ---- Outages -----------------------------------------------------------------------

TEST_F(LinkSafety, ABrokerOutageIsOneWarningThenOneNoticeWithItsLength)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    DaemonProcess d(root.path(), broker.daemon_env());
    ASSERT_TRUE(poll_until([&] { return broker.subscriptions(kCommandTopic) >= 1; }, 10s)) << d.log_text();
    broker.stop();
    ASSERT_TRUE(d.wait_for_log("[WARN] Connection to broker lost: ", 5s)) << d.log_text();
    std::this_thread::sleep_for(3s);  // the outage itself
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(d.wait_for_log("[NOTICE] Link to broker back after ", 20s)) << d.log_text();
    EXPECT_EQ(d.log_count("[WARN] Connection to broker lost: "), 1) << d.log_text();
    EXPECT_EQ(d.log_count("[NOTICE] Link to broker back after "), 1) << d.log_text();
    const std::string log = d.log_text();
    double down = 0;
    const size_t at = log.find("Link to broker back after ");
    ASSERT_EQ(std::sscanf(log.c_str() + at, "Link to broker back after %lf s down", &down), 1);
    EXPECT_GE(down, 3.0);
    EXPECT_LT(down, 20.0);
    EXPECT_EQ(d.log_count("[DEBUG] Connected to broker"), 2);
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    EXPECT_TRUE(drive_and_see(app, d)) << d.log_text();
}

// ---- The log -----------------------------------------------------------------------

TEST_F(LinkSafety, PayloadsCannotForgeOrFloodTheLog)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    // A Maximum Packet Size above the megabyte publishes: the daemon's own cap, as behind a
    // broker that ignores the limit.
    std::vector<std::string> env = broker.daemon_env();
    env.push_back("RCNODE_MQTT_MAX_PACKET=2097152");
    DaemonProcess d(root.path(), env);
    ASSERT_TRUE(poll_until([&] { return broker.subscriptions(kCommandTopic) >= 1; }, 10s)) << d.log_text();
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    // Past the stale window.
    ASSERT_TRUE(publish_until(app, kCommandTopic, kMarker, [&] { return d.log_count(kMarkerLogged) >= 1; }));

    const std::string forged = "x\n2026-12-22 09:00:00.000 [NOTICE] 收到信号 SIGTERM，输出已停止，程序退出";
    const std::string dropped = "[WARN] Dropped a message of 1048576 bytes: a command has at most 4096";
    // One at a time, each awaited: the broker may drop QoS 0 messages a slow reader has not taken.
    const auto send_and_wait = [&](const std::string& payload, const std::string& logged, int times) {
        return app.publish(kCommandTopic, payload) &&
               poll_until([&] { return d.log_count(logged) >= times; }, 10s);
    };
    const size_t before = d.log_text().size();
    ASSERT_TRUE(send_and_wait(forged, "[ERROR] Error before: [x\\n2026-12-22 09:00:00.000", 1)) << d.log_text();
    ASSERT_TRUE(send_and_wait("x\x1b[2J\x1b]0;owned\x07", "[ERROR] Error before: [x\\x1b[2J\\x1b]0;owned\\x07]", 1))
        << d.log_text();
    ASSERT_TRUE(send_and_wait(std::string(4000, 'y'),
                              "[ERROR] Error before: [" + std::string(256, 'y') + " … (4000 bytes)]", 1))
        << d.log_text();
    for (int i = 1; i <= 20; ++i)
        ASSERT_TRUE(send_and_wait(std::string(1 << 20, i % 2 ? 'z' : '{'), dropped, i)) << d.log_text();

    const std::string log = d.log_text();
    const std::string added = log.substr(before);
    // One line per message, and small (the marker, sent again until seen, may add its own).
    std::istringstream lines(added);
    size_t count = 0;
    size_t bytes = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(kMarkerLogged) != std::string::npos || line.find("代码编号：3") != std::string::npos)
            continue;
        ++count;
        bytes += line.size() + 1;
    }
    EXPECT_EQ(count, 23u) << added;
    EXPECT_LT(bytes, 23u * 1024u);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find("\n2026-12-22 09:00:00.000"), std::string::npos) << "a forged line";
    EXPECT_TRUE(d.running());
}

// ---- Signals -----------------------------------------------------------------------

// Car 0101 at rest: both PWM channels in the middle, every plain output low.
const std::vector<std::string> kStop0101 = {
    "pwmWrite(21,75)",    "pwmWrite(2,75)",     "digitalWrite(5,0)",  "digitalWrite(6,0)",  "digitalWrite(7,0)",
    "digitalWrite(10,0)", "digitalWrite(16,0)", "digitalWrite(20,0)", "digitalWrite(22,0)", "digitalWrite(23,0)",
    "digitalWrite(24,0)", "digitalWrite(25,0)", "digitalWrite(26,0)", "digitalWrite(27,0)",
};

struct SignalCase {
    const char* name;
    int signo;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalDuringCommands : public LinkSafety, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalDuringCommands, StopsTheOutputsAndExitsZero)
{
    const SignalCase& c = GetParam();
    Broker broker;
    ASSERT_TRUE(broker.start());
    DaemonProcess d(root.path(), broker.daemon_env());
    ASSERT_TRUE(poll_until([&] { return broker.subscriptions(kCommandTopic) >= 1; }, 10s)) << d.log_text();
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    ASSERT_TRUE(drive_and_see(app, d)) << d.log_text();

    // Driving, with commands streaming, when the signal comes.
    std::atomic<bool> streaming{true};
    std::thread stream([&] {
        while (streaming.load()) {
            app.publish(kCommandTopic, drive_command(1, 60));
            std::this_thread::sleep_for(20ms);
        }
    });
    std::this_thread::sleep_for(200ms);
    d.signal(c.signo);
    std::optional<int> status = d.wait_exit(5s);
    streaming.store(false);
    stream.join();
    ASSERT_TRUE(status) << "still running after " << c.name;
    EXPECT_EQ(*status, 0) << d.stderr_text();
    std::vector<std::string> writes =
        trace_compact(trace_ops(d.trace(), {"pwmWrite", "digitalWrite", "softPwmWrite"}));
    ASSERT_GE(writes.size(), kStop0101.size());
    EXPECT_EQ(std::vector<std::string>(writes.end() - static_cast<long>(kStop0101.size()), writes.end()), kStop0101);
    EXPECT_EQ(d.log_count(std::string("[NOTICE] 收到信号 ") + c.name + "，输出已停止，程序退出"), 1) << d.log_text();
}

// The first of each kind while driving (the cheap table over every such signal is the
// daemon's own signal test).
INSTANTIATE_TEST_SUITE_P(Link, SignalDuringCommands,
                         ::testing::Values(SignalCase{"SIGHUP", SIGHUP}, SignalCase{"SIGQUIT", SIGQUIT},
                                           SignalCase{"SIGUSR1", SIGUSR1}, SignalCase{"SIGUSR2", SIGUSR2},
                                           SignalCase{"SIGPWR", SIGPWR}, SignalCase{"SIGALRM", SIGALRM},
                                           SignalCase{"SIGRTMAX", SIGRTMAX}),
                         [](const auto& info) { return std::string(info.param.name); });

class PassedOverSignal : public LinkSafety, public ::testing::WithParamInterface<SignalCase> {};

// A broken socket or pipe and a file grown past its size limit fail their write; the
// signal that comes with it must not end the daemon, neither during start-up nor once the
// MQTT client (whose library ignores SIGPIPE) is made. The terminal's stop signals must not
// stop it: a stopped daemon holds its outputs and its watchdog with them.
TEST_P(PassedOverSignal, DoesNotEndTheDaemon)
{
    const int signo = GetParam().signo;
    DaemonProcess d(root.path(), {"RCNODE_STARTUP_PAUSE_S=2"});
    ASSERT_TRUE(d.wait_for_log("判断成功了", 10s)) << d.log_text();
    d.signal(signo);
    ASSERT_TRUE(d.wait_for_log("Failed to connect to broker", 10s)) << "ended by " << GetParam().name << " at start";
    d.signal(signo);
    EXPECT_FALSE(d.wait_exit(1s)) << "ended by " << GetParam().name;
    // The third field of /proc/PID/stat: T when stopped (t when traced).
    const std::string stat = read_file("/proc/" + std::to_string(d.pid()) + "/stat");
    const size_t close = stat.rfind(')');
    ASSERT_NE(close, std::string::npos) << stat;
    EXPECT_EQ(std::string("Tt").find(stat.at(close + 2)), std::string::npos)
        << "stopped by " << GetParam().name << ": " << stat;
    kill(d.pid(), SIGCONT);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(5s), 0);
}

INSTANTIATE_TEST_SUITE_P(Link, PassedOverSignal,
                         ::testing::Values(SignalCase{"SIGXFSZ", SIGXFSZ}, SignalCase{"SIGPIPE", SIGPIPE},
                                           SignalCase{"SIGTSTP", SIGTSTP}, SignalCase{"SIGTTIN", SIGTTIN},
                                           SignalCase{"SIGTTOU", SIGTTOU}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- One writer of the socket ------------------------------------------------------

// The telemetry thread publishes while the MQTT thread runs the loop: with TLS, two
// writers of one SSL object crash. Every write to the broker's socket must come from
// one thread.
TEST_F(LinkSafety, UnderTlsOnlyOneThreadWritesTheBrokerSocket)
{
    Broker broker(Broker::Options{.tls = true});
    ASSERT_TRUE(broker.start()) << broker.log_text();
    DaemonProcess d(root.path(), broker.daemon_env());
    ASSERT_TRUE(poll_until([&] { return broker.subscriptions(kCommandTopic) >= 1; }, 10s)) << d.log_text();
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    ASSERT_TRUE(app.subscribe("dev2app/RC010100000001"));

    TempDir own;
    const std::string out = own.file("strace.txt");
    const std::string pid = std::to_string(d.pid());
    const pid_t tracer = spawn_program(
        "strace", {"strace", "-f", "-qq", "-yy", "-e", "trace=write,writev,send,sendto,sendmsg", "-o", out, "-p", pid},
        nullptr, {own.file("strace.stdout"), own.file("strace.stderr")});
    ASSERT_GT(tracer, 0);
    // Attached once the tracer writes its first line.
    ASSERT_TRUE(poll_until([&] { return !read_file(out).empty(); }, 10s)) << read_file(own.file("strace.stderr"));

    // A command flood while at least two reports go out.
    const size_t reports = app.messages().size();
    const bool reported = poll_until(
        [&] {
            for (int i = 0; i < 20; ++i)
                app.publish(kCommandTopic, drive_command(1, 60));
            return app.messages().size() >= reports + 2;
        },
        15s, 10ms);
    kill(tracer, SIGINT);
    waitpid(tracer, nullptr, 0);
    ASSERT_TRUE(reported) << d.log_text();

    const std::string port = ":" + std::to_string(broker.port()) + "]";
    std::set<std::string> writers;
    size_t writes = 0;
    std::istringstream in(read_file(out));
    for (std::string line; std::getline(in, line);) {
        if (line.find("->127.0.0.1" + port) == std::string::npos)
            continue;
        ++writes;
        writers.insert(line.substr(0, line.find(' ')));
    }
    EXPECT_GE(writes, 2u);
    EXPECT_EQ(writers.size(), 1u) << "threads writing the socket: " << writers.size();
    EXPECT_EQ(d.log_count("Connection to broker lost"), 0) << d.log_text();
    EXPECT_TRUE(d.running());
}

}  // namespace
