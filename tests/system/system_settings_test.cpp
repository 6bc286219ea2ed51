// Remote settings from a loopback settings service reaching their readers in the running
// daemon: the battery alarm on the telemetry thread, and the shot speed of a pin command.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/daemon.h"
#include "support/daemon_rig.h"
#include "support/http_server.h"
#include "support/scenario.h"
#include "support/tempdir.h"
#include "support/trace.h"

using namespace std::chrono_literals;

namespace {

std::string settings_answer(bool buzzer, double shot_speed)
{
    return std::string(R"({"errCode":0,"errMsg":"ok","data":{"enable_buzzer":)") + (buzzer ? "true" : "false") +
           R"(,"warn_voltage":11.0,"err_voltage":10.5,"shot_speed":)" + std::to_string(shot_speed) + "}}";
}

struct AlarmCase {
    const char* name;
    std::optional<bool> buzzer;  // nothing: no settings service, the thresholds stay 0.0
    const char* voltage;
    std::vector<std::string> raised;  // alarm pins driven high, in order
    const char* warning;  // logged warning, or nullptr
};

void PrintTo(const AlarmCase& c, std::ostream* os) { *os << c.name; }

class AlarmSettings : public ::testing::TestWithParam<AlarmCase> {};

// Car 0101, idle: the first report's reading raises the alarm outputs as the thresholds
// and the buzzer switch from the service say, and the next watchdog stop drops them.
TEST_P(AlarmSettings, FirstReportDrivesTheAlarmPins)
{
    const AlarmCase& c = GetParam();
    HttpServer server([&](const HttpRequest&) { return reply(200, settings_answer(c.buzzer.value_or(false), 0.7)); });
    TempDir root;
    root.write("Deviceld.txt", "RC010100000051\n");
    std::vector<std::string> env{std::string("RCNODE_SIM_BATTERY_V=") + c.voltage};
    if (c.buzzer)
        env.push_back("RCNODE_SETTINGS_URL=" + server.url("/api/v1/device/config"));
    DaemonProcess d(root.path(), env);
    // The alarm is judged before the report is printed into the log.
    ASSERT_TRUE(d.wait_for_log(std::string(R"("V:":")") + c.voltage + "\"", 10s)) << d.log_text();
    EXPECT_EQ(server.requests().size(), c.buzzer ? 1u : 0u);

    const std::vector<TraceEvent> ev = d.trace();
    std::vector<std::string> raised;
    for (const TraceEvent& e : trace_ops(ev, "digitalWrite")) {
        if (e.value == 1 && (e.pin == 16 || e.pin == 20 || e.pin == 22))
            raised.push_back(trace_compact(e));
    }
    EXPECT_EQ(raised, c.raised);
    for (int pin : {16, 20, 22}) {
        const std::optional<double> high = last_event(ev, is_write("digitalWrite", pin, 1));
        if (!high)
            continue;
        // Forced low within a watchdog tick or two.
        EXPECT_TRUE(d.wait_for_trace(
            [&](const auto& all) {
                const auto low = first_event(all, is_write("digitalWrite", pin, 0), *high);
                return low && *low - *high <= 0.25;
            },
            1s))
            << "pin " << pin << " stays high";
    }
    const std::string log = d.log_text();
    for (const char* w : {"[WARN] 电压警告", "[WARN] 换电警告"}) {
        const bool expected = c.warning && std::string(w).find(c.warning) != std::string::npos;
        EXPECT_EQ(log.find(w) != std::string::npos, expected) << w;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, AlarmSettings,
    ::testing::Values(
        AlarmCase{"change_battery_with_buzzer",
                  true,
                  "10.40",
                  {"digitalWrite(20,1)", "digitalWrite(22,1)", "digitalWrite(16,1)"},
                  "换电警告"},
        AlarmCase{
            "change_battery_buzzer_off", false, "10.40", {"digitalWrite(20,1)", "digitalWrite(16,1)"}, "换电警告"},
        AlarmCase{"voltage_warning", true, "10.80", {"digitalWrite(16,1)"}, "电压警告"},
        AlarmCase{"no_service_no_thresholds", std::nullopt, "10.40", {}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Tank 0202 with shot speed 0.5: the firing pin's software PWM runs at 50 of 100.
TEST(ShotSpeedSetting, PinCommandThroughTheBrokerUsesIt)
{
    DaemonRig rig({.id = "RC020200000052", .settings = settings_answer(false, 0.5)});
    ASSERT_TRUE(rig.start());
    const DaemonProcess& d = *rig.daemon;

    // The watchdog writes 0 there every tick; the command writes the duty.
    const TraceMatch fire = [](const TraceEvent& e) { return e.op == "softPwmWrite" && e.pin == 27 && e.value != 0; };
    const double t0 = trace_now();
    ASSERT_TRUE(rig.commands_count(pin_command(27, 1), [&] { return first_event(d.trace(), fire, t0).has_value(); }));
    const std::vector<TraceEvent> ev = d.trace();
    std::vector<std::string> fired;
    for (const TraceEvent& e : ev) {
        if (e.t > t0 && fire(e))
            fired.push_back(trace_compact(e));
    }
    ASSERT_FALSE(fired.empty());
    EXPECT_EQ(fired.front(), "softPwmWrite(27,50)");
    EXPECT_NE(d.log_text().find("pin:27,50"), std::string::npos);
}

}  // namespace
