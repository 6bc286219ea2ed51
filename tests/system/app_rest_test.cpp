// rcnode --rest: after a crash the hardware PWM keeps its last pulse; --rest brings the
// model's outputs to rest at once, without the start-up pause, the log or the network.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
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

// Car 0101 forward at 60: pin 21 to 70.
const std::string kForward = protocol::drive_command(1, 60);

// The last value written to each pin by the op, over the events.
std::map<int, int> last_values(const std::vector<TraceEvent>& ev, const char* op)
{
    std::map<int, int> last;
    for (const TraceEvent& e : trace_ops(ev, op))
        last[*e.pin] = *e.value;
    return last;
}

// Spawns `rcnode --rest` on the root and trace; its exit status, or nothing after 1 s.
std::optional<int> run_rest(const std::string& root, const std::string& trace, std::vector<std::string> env = {})
{
    env.push_back("RCNODE_SIM_TRACE=" + trace);
    DaemonProcess rest(root, env, {"--rest"});
    return rest.wait_exit(1s);
}

TEST(Rest, AfterSigkillMidDriveBringsCar0101ToRestWithinASecond)
{
    DaemonRig rig;
    ASSERT_TRUE(rig.start());
    const TempDir& root = rig.root;
    const Broker& broker = rig.broker;
    DaemonProcess& d = *rig.daemon;
    TestClient& app = rig.app;
    ASSERT_TRUE(d.wait_for_log("Connected to broker", 10s)) << d.log_text();

    // Past the stale window the forward command takes effect; kill before the watchdog.
    const double t0 = trace_now();
    auto forward_seen = [&] {
        for (const TraceEvent& e : trace_ops(d.trace(), "pwmWrite"))
            if (e.t > t0 && e.pin == 21 && e.value == 70)
                return true;
        return false;
    };
    ASSERT_TRUE(
        poll_until([&] { return app.publish("app2dev/RC010100000001", kForward) && forward_seen(); }, 12s, 100ms))
        << d.log_text();
    d.signal(SIGKILL);
    ASSERT_EQ(d.wait_exit(5s), 128 + SIGKILL);
    const size_t crashed = d.trace().size();
    ASSERT_EQ(last_values(d.trace(), "pwmWrite")[21], 70) << "the watchdog stopped the car before the kill";
    const std::string log_before = d.log_text();

    const double started = trace_now();
    std::optional<int> status = run_rest(root.path(), d.trace_path(), broker.daemon_env());
    ASSERT_TRUE(status) << "rcnode --rest still running after 1 s";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(trace_now() - started, 1.0);

    const std::vector<TraceEvent> ev = d.trace();
    const std::vector<TraceEvent> rest = trace_since(ev, crashed);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(trace_compact(rest.front()), "wiringPiSetup()");
    std::map<int, int> pwm = last_values(ev, "pwmWrite");
    EXPECT_EQ(pwm[21], 75);
    EXPECT_EQ(pwm[2], 75);
    for (const auto& [pin, level] : last_values(ev, "digitalWrite"))
        EXPECT_EQ(level, 0) << "pin " << pin;
    // Only the outputs: no bus, no shell command, no program started, nothing logged.
    EXPECT_TRUE(trace_ops(rest, {"i2c_open", "shell", "exec"}).empty());
    EXPECT_EQ(d.log_text(), log_before);
}

struct RestCase {
    const char* name;
    const char* id_file;  // nullptr: no ID file
    const char* backup;  // first line of a backup in deviceback/, or nullptr
    std::map<int, int> pwm;  // last pulse per hardware PWM pin
    int plain_outputs;  // plain outputs driven low
    bool fifo = false;  // a FIFO with no writer stands at the ID file's name instead
};

void PrintTo(const RestCase& c, std::ostream* os) { *os << c.name; }

class RestAlone : public ::testing::TestWithParam<RestCase> {};

TEST_P(RestAlone, ExitsAtOnceWithTheModelsOutputsAtRest)
{
    const RestCase& c = GetParam();
    TempDir root;
    TempDir own;
    if (c.id_file)
        root.write("Deviceld.txt", c.id_file);
    if (c.fifo) {
        ASSERT_EQ(::mkfifo(root.file("Deviceld.txt").c_str(), 0600), 0);
    }
    if (c.backup)
        root.write("deviceback/Deviceld.txt.202612010800", c.backup);
    const std::string trace = own.file("trace.jsonl");
    std::optional<int> status = run_rest(root.path(), trace);
    ASSERT_TRUE(status) << "rcnode --rest waits";
    EXPECT_EQ(*status, 0);

    // On a board a PWM write before the pin's mode and range are set is lost: the rest
    // counts only from the last set-up call on.
    const std::vector<TraceEvent> all = read_trace(trace);
    size_t set_up_end = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string& op = all[i].op;
        if (op == "pinMode" || op == "pwmSetRange" || op == "pwmSetClock" || op == "softPwmCreate")
            set_up_end = i + 1;
    }
    const std::vector<TraceEvent> ev(all.begin() + static_cast<long>(set_up_end), all.end());
    EXPECT_EQ(last_values(ev, "pwmWrite"), c.pwm);
    std::map<int, int> plain = last_values(ev, "digitalWrite");
    EXPECT_EQ(static_cast<int>(plain.size()), c.plain_outputs);
    for (const auto& [pin, level] : plain)
        EXPECT_EQ(level, 0) << "pin " << pin;
    EXPECT_FALSE(root.exists("log"));
}

INSTANTIATE_TEST_SUITE_P(Ids, RestAlone,
                         ::testing::Values(
                             // The newest backup stands in for a missing ID file, as at start.
                             RestCase{"BackupOfTank0202", nullptr, "RC020200000007\n", {{2, 75}, {21, 75}}, 9},
                             RestCase{"Boat0301", "RC030100000001\n", nullptr, {{2, 0}, {21, 0}}, 12},
                             // Neither an ID nor a model: the daemon sets no output up, so neither does rest.
                             RestCase{"UnknownModel", "RC999900000001\n", nullptr, {}, 0},
                             RestCase{"NoIdAtAll", nullptr, nullptr, {}, 0},
                             // Read once without waiting: a FIFO is no ID file, as at start.
                             RestCase{"FifoBesideABackup", nullptr, "RC020200000007\n", {{2, 75}, {21, 75}}, 9, true},
                             RestCase{"FifoAlone", nullptr, nullptr, {}, 0, true}),
                         [](const ::testing::TestParamInfo<RestCase>& info) { return std::string(info.param.name); });

}  // namespace
