// The scriptable forms of build/rcnode-console against a real broker and the real daemon
// on the simulated board: send moves the outputs, watch prints the reports, bad input and
// an unreachable broker end with a message and a non-zero status.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "console_run.h"
#include "support/broker.h"
#include "support/count.h"
#include "support/daemon.h"
#include "support/daemon_rig.h"
#include "support/poll.h"
#include "support/tempdir.h"
#include "support/trace.h"

using namespace std::chrono_literals;

namespace {

// Runs the console program as a child process and judges it by its exit status, its two output
// streams and what it causes elsewhere. With the fixture, a command travels from the console
// through the broker to the daemon, and the daemon's trace shows the resulting writes. The failure
// cases need no daemon and get an empty root directory of their own, so the machine the tests run
// on cannot supply an ID. The last tests start their own broker to look at the password, TLS and
// the ID file.
constexpr const char* kId = "RC010100000001";

// Strictly later than `after`, so an equal write from an earlier command is not taken for the
// answer to this one.
bool wrote(const std::vector<TraceEvent>& ev, const char* op, int pin, int value, double after)
{
    for (const TraceEvent& e : trace_ops(ev, op)) {
        if (e.t > after && e.pin == pin && e.value == value)
            return true;
    }
    return false;
}

class ConsoleSystemTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the bodies can use daemon without
    // checking it.
    void SetUp() override { ASSERT_TRUE(rig.start()); }

    // The console's environment: this broker, the daemon's root.
    std::vector<std::string> env() const
    {
        std::vector<std::string> e = broker.daemon_env();
        e.push_back("RCNODE_ROOT=" + root.path());
        return e;
    }

    // Sends until the trace shows the write: the daemon drops commands for its first
    // seconds, so the first sends may not count.
    void send_until(const std::vector<std::string>& args, const char* op, int pin, int value)
    {
        // Taken once, before the first attempt: a write caused by any of the repeated sends
        // counts, one from before this call does not.
        const double t0 = trace_now();
        // Declared outside the lambda so that the failure message can show the last attempt.
        ConsoleRun last;
        // ASSERT leaves only this function, not the test that called it: after a timeout the test
        // goes on with its next step.
        ASSERT_TRUE(poll_until(
            [&] {
                // Each attempt is a complete console run. Sending the same command repeatedly must
                // therefore do no harm, which holds for drive and pin commands but not for a
                // rename or a reboot.
                last = run_console(args, env());
                return last.status == 0 && wrote(daemon->trace(), op, pin, value, t0);
            },
            15s, 200ms))
            << "status " << last.status << "\n"
            << last.err << daemon->log_text();
    }

    // Must stay the first member: the references below are bound to its parts, and members are
    // initialized in the order of declaration.
    DaemonRig rig{{.id = kId, .version = "sim-1.0.0\n"}};
    TempDir& root = rig.root;
    Broker& broker = rig.broker;
    // A reference to the pointer, not to the process, so it shows whatever daemon the rig holds at
    // the time.
    std::unique_ptr<DaemonProcess>& daemon = rig.daemon;
};

// A larger forward value means a lower PWM value on pin 21: 120 is expected as 65 here, and 60 as
// 70 in the rename test.
TEST_F(ConsoleSystemTest, SendDriveAndPinMoveTheOutputs)
{
    // The ID comes from the root's ID file here, from --id below.
    send_until({"send", "drive", "forward", "120"}, "pwmWrite", 21, 65);
    send_until({"--id", kId, "send", "drive", "left", "45"}, "pwmWrite", 2, 86);
    send_until({"--id", kId, "send", "pin", "26", "on"}, "digitalWrite", 26, 1);
    // The daemon is past its first seconds by now, and this run is judged by the topic and message
    // it prints, not by the trace.
    ConsoleRun r = run_console({"send", "drive", "reverse", "100"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("app2dev/") + kId + " {\"head\":{\"message_type\":3}"), std::string::npos)
        << r.out;

    // Nothing stays on the broker: a retained reboot would reboot the machine at each of
    // its subscriptions. A fresh subscriber gets only its own marker, sent after it
    // subscribed, so after anything retained.
    r = run_console({"send", "reboot"}, env());
    ASSERT_EQ(r.status, 0) << r.err;
    TestClient fresh(broker);
    ASSERT_TRUE(fresh.connect());
    ASSERT_TRUE(fresh.subscribe(std::string("app2dev/") + kId));
    ASSERT_TRUE(fresh.publish(std::string("app2dev/") + kId, "marker"));
    ASSERT_TRUE(fresh.wait_for([](const auto& m) { return !m.empty() && m.back().payload == "marker"; }, 5s));
    const std::vector<Received> got = fresh.messages();
    // front() is valid here, since the wait above ended with at least the marker received.
    ASSERT_EQ(got.size(), 1u) << "retained: " << got.front().payload;
}

// The rename is sent once, so the daemon has to be known to accept commands before it goes out.
TEST_F(ConsoleSystemTest, SendRenameReachesTheDaemon)
{
    // Past the stale window first, then the ID change: the file is rewritten and the
    // reboot recorded.
    send_until({"send", "drive", "forward", "60"}, "pwmWrite", 21, 70);
    ConsoleRun r = run_console({"send", "rename", "RC010100000009", "202612220500"}, env());
    ASSERT_EQ(r.status, 0) << r.err;
    // An exact comparison: the rewritten file holds the ID with no newline after it. The old file
    // is kept under deviceback with the date from the command as its suffix.
    EXPECT_TRUE(poll_until([&] { return root.read("Deviceld.txt") == "RC010100000009"; }, 5s)) << daemon->log_text();
    EXPECT_TRUE(root.exists("deviceback/Deviceld.txt.202612220500"));
    EXPECT_TRUE(daemon->wait_for_trace(
        [](const auto& ev) {
            // The reboot is looked for as a shell event in the trace, which may come later than
            // the file change, hence a wait of its own.
            for (const TraceEvent& e : trace_ops(ev, "shell")) {
                if (e.command == "sudo reboot")
                    return true;
            }
            return false;
        },
        5s));
}

TEST_F(ConsoleSystemTest, WatchPrintsOneLinePerReport)
{
    // Both at once: the reports come every 3 s.
    auto json = std::async(std::launch::async, [&] {
        // std::launch::async matters: a deferred call would not start before get(), and the two
        // watches would run one after the other. The lambda uses the fixture, which is still there
        // if an ASSERT below returns early, because the future's destructor waits for the call to
        // end.
        return run_console({"--id", kId, "watch", "--count", "1", "--json"}, env(), 20s);
    });
    ConsoleRun r = run_console({"watch", "--count", "2"}, env(), 20s);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_with(r.out, std::string(kId) + "  V 12.00  I 0.50"), 2) << r.out;
    EXPECT_EQ(lines_with(r.out, "version sim-1.0.0"), 2) << r.out;

    r = json.get();
    ASSERT_EQ(r.status, 0) << r.err;
    // With --json the report is printed as it is, so the output has to begin with its body.
    EXPECT_EQ(r.out.rfind(R"({"body":{"ip":)", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(R"("ID":"app2dev/RC010100000001")"), std::string::npos) << r.out;
}

// Without a broker.

struct BadCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    const char* message;
    bool usage = true;  // the usage follows: the command line was at fault
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class ConsoleFailureTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(ConsoleFailureTest, EndsWithAMessageAndNonZeroStatus)
{
    const BadCase& c = GetParam();
    TempDir root;
    std::vector<std::string> env = c.env;
    env.push_back("RCNODE_ROOT=" + root.path());
    // The table cannot know a port that will be closed when the test runs, so the word "closed" is
    // replaced here. The loop takes references because it changes the entries in place.
    for (std::string& e : env) {
        if (e == "RCNODE_MQTT_PORT=closed")
            e = "RCNODE_MQTT_PORT=" + std::to_string(DaemonProcess::closed_port());
    }
    ConsoleRun r = run_console(c.args, env, 10s);
    // Status 2 stands for a wrong command line, setting or ID file, status 1 for a broker that
    // cannot be reached.
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.usage) {
        EXPECT_NE(r.err.find("usage: rcnode-console"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(r.out.empty()) << r.out;
    // Well under the 10 s limit of the run, so the console has to give up by itself and not by
    // being killed.
    EXPECT_LT(r.seconds, 3.0);
}

// Some rows leave out --id although the root has no ID file. They still expect the complaint about
// the value or the command, so arguments are checked before the ID is looked up.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleFailureTest,
    ::testing::Values(
        BadCase{"DriveWithoutValue", {"--id", kId, "send", "drive", "forward"}, {}, 2, "expected"},
        BadCase{"DriveValueTooBig", {"send", "drive", "forward", "300"}, {}, 2, "VAL 300"},
        BadCase{"PinOfNoOutput", {"--id", kId, "send", "pin", "21", "on"}, {}, 2, "pin 21 is not an output"},
        BadCase{"UnknownCommand", {"fly"}, {}, 2, "unknown command fly"},
        BadCase{"RawNotJson", {"--id", kId, "send", "raw", "{"}, {}, 2, "not a JSON object"},
        BadCase{"InteractiveWithoutTerminal", {"--id", kId}, {}, 2, "needs a terminal"},
        BadCase{"NoIdFile", {"send", "reboot"}, {}, 2, "Deviceld.txt is missing or empty", false},
        BadCase{"MalformedPort", {"--id", kId, "watch"}, {"RCNODE_MQTT_PORT=eighty"}, 2, "RCNODE_MQTT_PORT", false},
        BadCase{"SendBrokerDown",
                {"--id", kId, "send", "reboot"},
                {"RCNODE_MQTT_HOST=127.0.0.1", "RCNODE_MQTT_PORT=closed"},
                1,
                "cannot reach the broker at 127.0.0.1:",
                false},
        BadCase{"WatchBrokerDown",
                {"--id", kId, "watch"},
                {"RCNODE_MQTT_HOST=127.0.0.1", "RCNODE_MQTT_PORT=closed"},
                1,
                "Connection refused",
                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleBroker, AWrongPasswordIsRefusedClearly)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    std::vector<std::string> env = broker.daemon_env();
    for (std::string& e : env) {
        // Matches by prefix, because the entry's value is set by the broker helper.
        if (e.rfind("RCNODE_MQTT_PASSWORD=", 0) == 0)
            e = "RCNODE_MQTT_PASSWORD=wrong";
    }
    ConsoleRun r = run_console({"--id", kId, "send", "drive", "forward", "100"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refused the connection"), std::string::npos) << r.err;
    // This also rules out the word "wrong" in the console's own message, since the test password
    // is that word.
    EXPECT_EQ(r.err.find("wrong"), std::string::npos) << "the password is never shown: " << r.err;
}

}  // namespace

namespace {

TEST(ConsoleBroker, SendsOverTlsAndRefusesAnUntrustedBroker)
{
    Broker broker(Broker::Options{.tls = true});
    ASSERT_TRUE(broker.start());
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    // Subscribed before the send: commands are not retained, so a later subscriber would miss this
    // one.
    ASSERT_TRUE(app.subscribe(std::string("app2dev/") + kId));
    ConsoleRun r = run_console({"--id", kId, "send", "pin", "26", "on"}, broker.daemon_env());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(app.wait_for(
        [](const auto& m) {
            return !m.empty() &&
                   m.back().payload ==
                       R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":26,"val":1}}})";
        },
        5s));

    std::vector<std::string> env = broker.daemon_env();
    // Replaces the CA file with one that did not sign the broker's certificate. Host, port and
    // password stay valid, so the failure can come from the certificate check alone.
    for (std::string& e : env) {
        if (e.rfind("RCNODE_MQTT_CAFILE=", 0) == 0)
            e = "RCNODE_MQTT_CAFILE=" + broker.other_ca_file();
    }
    r = run_console({"--id", kId, "send", "reboot"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot reach the broker at 127.0.0.1:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(TLS): OpenSSL Error"), std::string::npos) << r.err;
    // A failed handshake has to end the run rather than start a series of new attempts.
    EXPECT_LT(r.seconds, 3.0);
}

}  // namespace

namespace {

// Without --id the console reads the root's ID file once, as the daemon does: a FIFO there
// is no ID file (never waited on), and the newest backup stands in for it.
TEST(ConsoleRootId, AFifoAtTheIdFileIsNoIdAndTheBackupStandsIn)
{
    TempDir root;
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The
    // time limit below would catch such a wait.
    ASSERT_EQ(::mkfifo(root.file("Deviceld.txt").c_str(), 0600), 0);
    // No backup exists yet, so there is no ID to fall back on, and the run ends with status 2
    // before any broker is needed.
    ConsoleRun r = run_console({"send", "reboot"}, {"RCNODE_ROOT=" + root.path()}, 10s);
    EXPECT_EQ(r.status, 2) << "status " << r.status << ": " << r.err;
    EXPECT_NE(r.err.find("Deviceld.txt is a FIFO, not a regular file"), std::string::npos) << r.err;
    EXPECT_LT(r.seconds, 3.0);

    Broker broker;
    ASSERT_TRUE(broker.start());
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    ASSERT_TRUE(app.subscribe("app2dev/RC020200000007"));
    // The ID differs from kId in model and number, so finding it in the topic proves that it came
    // from this backup. The FIFO is still in place during the second run.
    root.write("deviceback/Deviceld.txt.202612010800", "RC020200000007\n");
    std::vector<std::string> env = broker.daemon_env();
    env.push_back("RCNODE_ROOT=" + root.path());
    r = run_console({"send", "reboot"}, env, 10s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("app2dev/RC020200000007 ", 0), 0u) << r.out;
    EXPECT_TRUE(app.wait_for([](const auto& m) { return !m.empty(); }, 5s));
}

}  // namespace
