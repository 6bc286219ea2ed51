// SIGTERM and SIGINT end the daemon with the active model's outputs at rest, exit 0, and so
// does every other signal whose default would end it from outside.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/tempdir.h"
#include "support/trace.h"

using namespace std::chrono_literals;

namespace {

// Car 0101 at rest: both PWM channels in the middle, every plain output low.
const std::vector<std::string> kStop0101 = {
    "pwmWrite(21,75)",    "pwmWrite(2,75)",     "digitalWrite(5,0)",  "digitalWrite(6,0)",  "digitalWrite(7,0)",
    "digitalWrite(10,0)", "digitalWrite(16,0)", "digitalWrite(20,0)", "digitalWrite(22,0)", "digitalWrite(23,0)",
    "digitalWrite(24,0)", "digitalWrite(25,0)", "digitalWrite(26,0)", "digitalWrite(27,0)",
};

struct SignalCase {
    const char* name;
    const char* id_file;  // nullptr: no ID file
    std::vector<std::string> env;
    const char* wait_for;  // log text that shows the moment to send the signal
    int signo;
    bool only_stop_after;  // no output write but the stop's may follow the signal
    std::vector<std::string> stop_writes;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalStop : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalStop, StopsTheOutputsAndExitsZero)
{
    const SignalCase& c = GetParam();
    TempDir root;
    if (c.id_file)
        root.write("Deviceld.txt", c.id_file);
    DaemonProcess d(root.path(), c.env);
    ASSERT_TRUE(d.wait_for_log(c.wait_for, 10s)) << d.log_text();
    ASSERT_TRUE(d.running());

    const double sent = trace_now();
    d.signal(c.signo);
    std::optional<int> status = d.wait_exit(5s);
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_EQ(*status, 0) << d.stderr_text();

    // The output writes after the signal (start-up may go on for a moment on the main
    // thread, whose pause the signal cuts short, but it writes no output).
    std::vector<std::string> after;
    for (const TraceEvent& e : trace_ops(d.trace(), {"pwmWrite", "digitalWrite", "softPwmWrite"})) {
        if (e.t >= sent)
            after.push_back(trace_compact(e));
    }
    if (c.only_stop_after) {
        EXPECT_EQ(after, c.stop_writes);
    } else {
        // The watchdog may still have been stopping; the signal's stop comes last.
        ASSERT_GE(after.size(), c.stop_writes.size());
        EXPECT_EQ(std::vector<std::string>(after.end() - static_cast<long>(c.stop_writes.size()), after.end()),
                  c.stop_writes);
    }
    const std::string name = c.signo == SIGINT ? "SIGINT" : "SIGTERM";
    EXPECT_EQ(d.log_count("[NOTICE]"), 1) << d.log_text();
    EXPECT_NE(d.log_text().find(name), std::string::npos) << d.log_text();
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, SignalStop,
    ::testing::Values(
        SignalCase{"TermDuringStartupPause",
                   "RC010100000001\n",
                   {"RCNODE_STARTUP_PAUSE_S=60"},
                   "判断成功了",
                   SIGTERM,
                   true,
                   kStop0101},
        SignalCase{"IntWhileRunning", "RC010100000001\n", {}, "open cam", SIGINT, false, kStop0101},
        SignalCase{"TermWhileRunning", "RC010100000001\n", {}, "open cam", SIGTERM, false, kStop0101},
        SignalCase{
            "TermWithoutModel", "RC999900000001\n", {"RCNODE_STARTUP_PAUSE_S=60"}, "判断成功了", SIGTERM, true, {}},
        SignalCase{"TermWhileWaitingForTheId", nullptr, {}, "打开失败，等待中", SIGTERM, true, {}}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

struct OutsideSignal {
    std::string name;  // as the log names it
    int signo;
};

void PrintTo(const OutsideSignal& c, std::ostream* os) { *os << c.name; }

// Every signal whose default action ends the process or dumps core, but the synchronous
// faults, the real-time ones included.
std::vector<OutsideSignal> outside_signals()
{
    std::vector<OutsideSignal> cases = {
        {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT},       {"SIGHUP", SIGHUP},   {"SIGQUIT", SIGQUIT},
        {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2},     {"SIGALRM", SIGALRM}, {"SIGVTALRM", SIGVTALRM},
        {"SIGPROF", SIGPROF}, {"SIGPWR", SIGPWR},       {"SIGXCPU", SIGXCPU}, {"SIGIO", SIGIO},
        {"SIGSTKFLT", SIGSTKFLT},
    };
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) {
        const int i = signo - SIGRTMIN;
        cases.push_back({signo == SIGRTMAX ? "SIGRTMAX" : i == 0 ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(i), signo});
    }
    return cases;
}

class OutsideSignalStop : public ::testing::TestWithParam<OutsideSignal> {};

TEST_P(OutsideSignalStop, StopsTheOutputsAndExitsZero)
{
    const OutsideSignal& c = GetParam();
    TempDir root;
    root.write("Deviceld.txt", "RC010100000001\n");
    DaemonProcess d(root.path(), {"RCNODE_STARTUP_PAUSE_S=60"});
    ASSERT_TRUE(d.wait_for_log("判断成功了", 10s)) << d.log_text();

    const double sent = trace_now();
    d.signal(c.signo);
    std::optional<int> status = d.wait_exit(5s);
    ASSERT_TRUE(status) << "still running after " << c.name;
    EXPECT_EQ(*status, 0) << d.stderr_text();
    std::vector<std::string> after;
    for (const TraceEvent& e : trace_ops(d.trace(), {"pwmWrite", "digitalWrite", "softPwmWrite"})) {
        if (e.t >= sent)
            after.push_back(trace_compact(e));
    }
    EXPECT_EQ(after, kStop0101);
    EXPECT_EQ(d.log_count("[NOTICE] 收到信号 " + c.name + "，输出已停止，程序退出"), 1) << d.log_text();
}

INSTANTIATE_TEST_SUITE_P(Daemon, OutsideSignalStop, ::testing::ValuesIn(outside_signals()),
                         [](const ::testing::TestParamInfo<OutsideSignal>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '+', '_');
                             return name;
                         });

}  // namespace
