// The start-up steps of the daemon on car 0101, in their order, seen in the simulated
// board's trace and in the log; the pause after the model set-up sits where it belongs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/tempdir.h"
#include "support/trace.h"

using namespace std::chrono_literals;

namespace {

// Index of the first event from `from` on whose compact form starts with `prefix`.
std::optional<size_t> first_from(const std::vector<TraceEvent>& ev, size_t from, const std::string& prefix)
{
    for (size_t i = from; i < ev.size(); ++i) {
        if (trace_compact(ev[i]).rfind(prefix, 0) == 0)
            return i;
    }
    return std::nullopt;
}

TEST(Startup, RunsTheStepsInOrderWithThePauseAfterTheModelSetUp)
{
    TempDir root;
    root.write("Deviceld.txt", "RC010100000001\n");
    DaemonProcess d(root.path(), {"RCNODE_STARTUP_PAUSE_S=1"});
    ASSERT_TRUE(d.wait_for_log("open cam", 10s)) << d.log_text();
    ASSERT_TRUE(d.wait_for_log("Mqttbeat start", 2s)) << d.log_text();

    // Board steps: GPIO library, power monitor on bus 2, model set-up, the two shell
    // commands, then the power monitor's configuration and calibration.
    const std::vector<TraceEvent> ev = d.trace();
    const std::vector<std::string> steps = {
        "wiringPiSetup()",
        "i2c_open(/dev/i2c-2)",
        "pinMode(",
        "shell(pactl load-module module-alsa-source device=hw:2,0)",
        "shell(pkill  chromium)",
        "i2c_write(0x00,",
        "i2c_write(0x05,",
    };
    std::vector<size_t> at;
    size_t from = 0;
    for (const std::string& step : steps) {
        std::optional<size_t> i = first_from(ev, from, step);
        ASSERT_TRUE(i) << "no " << step << " after the steps before it in:\n"
                       << testing::PrintToString(trace_compact(ev));
        at.push_back(*i);
        from = *i + 1;
    }
    // The set-up is the last pin configuration before the pause; the audio command
    // follows the pause.
    size_t last_setup = at[2];
    for (size_t i = at[2]; i < at[3]; ++i) {
        if (ev[i].op == "pinMode" || ev[i].op == "pwmSetClock" || ev[i].op == "pwmSetRange")
            last_setup = i;
    }
    EXPECT_LT(ev[at[2]].t - ev[at[1]].t, 0.5) << "no pause before the set-up";
    EXPECT_GE(ev[at[3]].t - ev[last_setup].t, 0.99) << "the pause comes after the set-up";

    const std::string log = d.log_text();
    size_t pos = 0;
    for (const char* text : {"[INFO] 开始初始化了", "[INFO] 使用型号0101", "[INFO] 判断成功了",
                             "[INFO] 1:app2dev/RC010100000001,2:dev2app/RC010100000001,3:RC010100000001",
                             "[DEBUG] 命令执行成功！\n", "[INFO] 程序初始化成功"}) {
        size_t found = log.find(text, pos);
        ASSERT_NE(found, std::string::npos) << "no \"" << text << "\" (in order) in:\n" << log;
        pos = found;
    }
    // The threads log only after start-up is through.
    EXPECT_GT(log.find("[INFO] Mqttbeat start"), pos) << log;
    EXPECT_GT(log.find("[INFO] open cam"), pos) << log;
    EXPECT_EQ(log.find("命令执行失败"), std::string::npos) << log;
}

}  // namespace
