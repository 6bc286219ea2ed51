// Each of the six models from a cold start under a fresh root, through a real broker:
// its pin set-up on the simulated board, its first telemetry report, one drive or pin
// command taking effect, and the watchdog bringing the outputs to rest after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/daemon.h"
#include "support/daemon_rig.h"
#include "support/scenario.h"
#include "support/tempdir.h"
#include "support/trace.h"

using namespace std::chrono_literals;

namespace {

struct ModelCase {
    const char* name;
    std::string id;
    std::vector<int> plain;  // plain outputs in set-up order
    std::vector<int> soft_pwm;  // software-PWM pins
    int pwm_range;  // of the hardware channels 21 and 2; 0: not set up as PWM
    std::vector<std::string> initial;  // writes that end the set-up
    std::string command;
    std::vector<std::string> effect;  // the command's writes, exactly and in order
    std::vector<std::string> stop;  // the watchdog stop's writes, in order
    std::vector<int> held;  // hardware PWM pins that the stop leaves alone
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> lows(const std::vector<int>& pins)
{
    std::vector<std::string> out;
    for (int p : pins)
        out.push_back("digitalWrite(" + std::to_string(p) + ",0)");
    return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> expected_setup(const ModelCase& c)
{
    std::vector<std::string> out;
    for (int p : c.plain) {
        out.push_back("pinMode(" + std::to_string(p) + ",1)");
        out.push_back("digitalWrite(" + std::to_string(p) + ",0)");
    }
    for (int p : c.soft_pwm)
        out.push_back("softPwmCreate(" + std::to_string(p) + ",0,100)");
    if (c.pwm_range) {
        const std::string r = std::to_string(c.pwm_range);
        out = out + std::vector<std::string>{"pinMode(21,2)",       "pinMode(2,2)",
                                             "pwmSetClock(21,480)", "pwmSetRange(21," + r + ")",
                                             "pwmSetClock(2,480)",  "pwmSetRange(2," + r + ")"};
    }
    return out + c.initial;
}

const std::vector<int> kCarPins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};
const std::vector<int> kTank0201Pins = {2, 5, 6, 7, 10, 16, 20, 21, 22, 23, 24, 25, 26, 27};
const std::vector<int> kTank0202Pins = {5, 6, 7, 16, 20, 22, 23, 24, 26};
const std::vector<int> kHeadPins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26};

std::vector<ModelCase> model_cases()
{
    return {
        // Steering left at 45: 110 degrees, pulse 86.
        {"car_0101",
         "RC010100000011",
         kCarPins,
         {},
         1000,
         {"pwmWrite(21,75)", "pwmWrite(2,75)"},
         drive_command(3, 45),
         {"pwmWrite(2,86)"},
         std::vector<std::string>{"pwmWrite(21,75)", "pwmWrite(2,75)"} + lows(kCarPins),
         {}},
        // Forward at 50: direction pin high, duty 650.
        {"car_0102",
         "RC010200000012",
         kCarPins,
         {},
         1000,
         {"pwmWrite(21,0)", "pwmWrite(2,75)"},
         drive_command(1, 50),
         {"digitalWrite(26,1)", "pwmWrite(21,650)"},
         std::vector<std::string>{"pwmWrite(21,0)", "pwmWrite(2,75)"} + lows(kCarPins),
         {}},
        // No drive function: a pin command.
        {"tank_0201",
         "RC020100000013",
         kTank0201Pins,
         {},
         0,
         {},
         pin_command(26, 1),
         {"digitalWrite(26,1)"},
         lows(kTank0201Pins) + std::vector<std::string>{"digitalWrite(2,0)", "digitalWrite(21,0)"},
         {}},
        // Right track forward at 100: 84.
        {"tank_0202",
         "RC020200000014",
         kTank0202Pins,
         {27},
         1000,
         {},
         drive_command(1, 100),
         {"pwmWrite(2,84)"},
         lows(kTank0202Pins) + std::vector<std::string>{"softPwmWrite(27,0)", "pwmWrite(21,75)", "pwmWrite(2,75)"},
         {}},
        // Straight ahead at 100: both motors forward, duty 550 on both channels.
        {"ship_0301",
         "RC030100000015",
         kCarPins,
         {},
         1000,
         {},
         drive_command(1, 100),
         {"digitalWrite(5,1)", "digitalWrite(7,0)", "digitalWrite(24,1)", "digitalWrite(26,0)", "pwmWrite(21,550)",
          "pwmWrite(2,550)"},
         std::vector<std::string>{"pwmWrite(21,0)", "pwmWrite(2,0)", "digitalWrite(5,0)", "digitalWrite(7,0)",
                                  "digitalWrite(24,0)", "digitalWrite(26,0)"} +
             lows(kCarPins),
         {}},
        // One pan step right: 93 degrees, duty 60; the head then holds its angles.
        {"head_0401",
         "RC040100000016",
         kHeadPins,
         {27},
         1024,
         {"pwmWrite(21,59)", "pwmWrite(2,59)"},
         drive_command(3, 1),
         {"pwmWrite(2,60)"},
         std::vector<std::string>{"softPwmWrite(27,0)"} + lows(kHeadPins),
         {2, 21}},
    };
}

// A command that every model accepts and that changes nothing: its log line shows that
// the daemon is subscribed and past its stale-message window.
constexpr const char* kProbe = R"({"head":{"message_type":0},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})";

class ModelScenario : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelScenario, SetUpTelemetryCommandAndWatchdogStop)
{
    const ModelCase& c = GetParam();
    DaemonRig rig({.id = c.id, .version = "2.1.0\n", .subscribe = {protocol::report_topic(c.id)}});
    ASSERT_TRUE(rig.start());
    DaemonProcess& d = *rig.daemon;
    TestClient& app = rig.app;
    ASSERT_TRUE(d.wait_for_log("程序初始化成功", 10s)) << d.log_text() << d.stderr_text();
    EXPECT_NE(d.log_text().find("1:app2dev/" + c.id + ",2:dev2app/" + c.id + ",3:" + c.id), std::string::npos);

    // Set-up: between the GPIO library and the first shell command, the model's pins alone.
    {
        std::vector<TraceEvent> ev = d.trace();
        size_t begin = 0;
        while (begin < ev.size() && ev[begin].op != "wiringPiSetup")
            ++begin;
        size_t end = begin;
        while (end < ev.size() && ev[end].op != "shell")
            ++end;
        ASSERT_LT(end, ev.size()) << "no shell command after the set-up";
        std::vector<TraceEvent> setup(ev.begin() + begin, ev.begin() + end);
        EXPECT_EQ(trace_compact(output_ops(setup)), expected_setup(c));
    }

    // First telemetry, about 3 s after the threads start.
    ASSERT_TRUE(app.wait_for([](const auto& m) { return !m.empty(); }, 10s)) << d.log_text();
    const Received report = app.messages().front();
    EXPECT_EQ(report_text(report.payload, "ID"), protocol::command_topic(c.id)) << report.payload;
    EXPECT_EQ(report_text(report.payload, "V:"), "12.00") << report.payload;
    // The version line is sent as read, its line feed included.
    EXPECT_EQ(report_text(report.payload, "version"), "2.1.0\n") << report.payload;

    const std::string topic = protocol::command_topic(c.id);
    ASSERT_TRUE(publish_until(app, topic, kProbe, [&] { return d.log_count("message_type: 0") > 0; })) << d.log_text();

    // The command, once: its writes, then nothing of its own until the stop.
    const double sent = trace_now();
    ASSERT_TRUE(app.publish(topic, c.command));
    size_t effect_at = 0;
    size_t stop_at = 0;
    std::vector<std::string> compact;
    std::vector<TraceEvent> ev;
    const bool stopped = d.wait_for_trace(
        [&](const std::vector<TraceEvent>& all) {
            ev = output_ops(all);
            std::erase_if(ev, [&](const TraceEvent& e) { return e.t <= sent; });
            compact = trace_compact(ev);
            effect_at = std::find(compact.begin(), compact.end(), c.effect.front()) - compact.begin();
            if (effect_at == compact.size())
                return false;
            stop_at = std::find(compact.begin() + effect_at + 1, compact.end(), c.stop.front()) - compact.begin();
            if (stop_at == compact.size())
                return false;
            return in_order(std::vector<std::string>(compact.begin() + stop_at, compact.end()), c.stop);
        },
        5s);
    ASSERT_TRUE(stopped) << testing::PrintToString(compact) << "\n" << d.log_text();
    // The alarm of a report may judge the machine idle just before the stop's first
    // write and drive its pins low; that is not the command's doing.
    std::vector<std::string> effect(compact.begin() + effect_at, compact.begin() + stop_at);
    std::erase_if(effect, [](const std::string& e) {
        return e == "digitalWrite(16,0)" || e == "digitalWrite(20,0)" || e == "digitalWrite(22,0)";
    });
    EXPECT_EQ(effect, c.effect);
    double applied = 0;
    for (size_t i = effect_at; i < stop_at; ++i) {
        if (compact[i] == c.effect.back())
            applied = ev[i].t;
    }
    EXPECT_GE(ev[stop_at].t - applied, 0.39) << "stopped too early";
    EXPECT_LE(ev[stop_at].t - applied, 0.7) << "stopped too late";

    if (!c.held.empty()) {
        // Two more stops later the servos still hold the commanded angle.
        ASSERT_TRUE(d.wait_for_trace(
            [&](const auto& all) {
                int n = 0;
                for (const TraceEvent& e : all)
                    n += e.t > ev[stop_at].t && trace_compact(e) == c.stop.front();
                return n >= 2;
            },
            2s));
        for (int pin : c.held)
            EXPECT_FALSE(last_event(d.trace(), is_write("pwmWrite", pin), applied)) << "pin " << pin << " moved";
    }
    EXPECT_TRUE(d.running());
}

INSTANTIATE_TEST_SUITE_P(Models, ModelScenario, ::testing::ValuesIn(model_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
