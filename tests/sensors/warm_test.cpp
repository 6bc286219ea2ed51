// Battery alarm: the levels, the idle test and the buzzer switch, as pin writes on the
// simulated board and lines in the log.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "actuation/gpio_common.h"
#include "cloud/request.h"
#include "common/config.h"
#include "common/delay.h"
#include "common/log.h"
#include "platform/sim.h"
#include "sensors/warm.h"
#include "support/control_api.h"
#include "support/part_test.h"

namespace {

using Compact = std::vector<std::string>;

// Every ordered comparison with it is false, so it is neither at or above a threshold nor below
// one; its case expects no write and no log line.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct AlarmCase {
    const char* name;
    double warn, err;
    bool buzzer;
    // The cases act from 5 upwards; at 0 and 4 nothing is written, whatever the voltage.
    int32_t ticks;  // gPwmCount
    float volts;
    // The exact writes in their order; empty means that no pin may be written.
    Compact writes;
    const char* logged;  // nullptr: neither warning
};

void PrintTo(const AlarmCase& c, std::ostream* os) { *os << c.name; }

// The lists differ in order as well as in values: a warning sets 16 first, the other levels set it
// last.
const Compact kNormal = {"digitalWrite(20,0)", "digitalWrite(22,0)", "digitalWrite(16,0)"};
const Compact kWarning = {"digitalWrite(16,1)", "digitalWrite(20,0)", "digitalWrite(22,0)"};
const Compact kChange = {"digitalWrite(20,1)", "digitalWrite(22,1)", "digitalWrite(16,1)"};
// With the buzzer off, 22 is not raised at all, rather than written as 0. The normal level still
// lowers it.
const Compact kChangeSilent = {"digitalWrite(20,1)", "digitalWrite(16,1)"};
constexpr const char* kWarnLine = "[WARN] 电压警告\n";
constexpr const char* kChangeLine = "[WARN] 换电警告\n";

// At or above warn is normal, below both thresholds is change, and what lies between is a warning.
// With 11.0 and 10.5, a reading of 10.5 is still a warning and 10.4 is change. If the two are
// swapped, 10.8 is normal, since it is above the warn value of 10.5. The readings on a threshold,
// 11.0, 10.5 and 0.0, are exact as floats, so comparing them with a double does not tip them to
// either side.
const AlarmCase kCases[] = {
    {"normal_at_warn", 11.0, 10.5, true, 5, 11.0f, kNormal, nullptr},
    {"normal_above", 11.0, 10.5, true, 7, 12.6f, kNormal, nullptr},
    {"warning_between", 11.0, 10.5, true, 5, 10.8f, kWarning, kWarnLine},
    {"warning_at_err", 11.0, 10.5, true, 5, 10.5f, kWarning, kWarnLine},
    {"change_below_err", 11.0, 10.5, true, 5, 10.4f, kChange, kChangeLine},
    {"failed_read_is_change", 11.0, 10.5, true, 6, 0.0f, kChange, kChangeLine},
    {"change_without_buzzer", 11.0, 10.5, false, 5, 10.4f, kChangeSilent, kChangeLine},
    {"normal_without_buzzer_still_lowers_22", 11.0, 10.5, false, 5, 11.5f, kNormal, nullptr},
    {"not_idle_0", 11.0, 10.5, true, 0, 10.4f, {}, nullptr},
    {"not_idle_4", 11.0, 10.5, true, 4, 10.4f, {}, nullptr},
    {"not_idle_normal", 11.0, 10.5, true, 4, 12.0f, {}, nullptr},
    {"not_a_number", 11.0, 10.5, true, 5, kNaN, {}, nullptr},
    {"thresholds_absent_zero", 0.0, 0.0, false, 5, 0.0f, kNormal, nullptr},
    {"thresholds_absent_reading", 0.0, 0.0, false, 5, 12.0f, kNormal, nullptr},
    {"thresholds_absent_negative", 0.0, 0.0, true, 5, -0.1f, kChange, kChangeLine},
    // Lower threshold not below the upper one: no warning level in between.
    {"inverted_thresholds_between", 10.5, 11.0, true, 5, 10.8f, kNormal, nullptr},
    {"inverted_thresholds_at_warn", 10.5, 11.0, true, 5, 10.5f, kNormal, nullptr},
    {"inverted_thresholds_below", 10.5, 11.0, true, 5, 10.4f, kChange, kChangeLine},
};

// The alarm pins as the active profile lists them.
void set_alarm_pins()
{
    gpioWPi[0] = 16;
    gpioWPi[1] = 20;
    gpioWPi[2] = 22;
    // Has to match the number of entries filled in above.
    gpioCount = 3;
}

class AlarmTest : public PartTest, public ::testing::WithParamInterface<AlarmCase> {
protected:
    void SetUp() override
    {
        PartTest::SetUp();
        set_alarm_pins();
    }
};

TEST_P(AlarmTest, DrivesPinsForLevel)
{
    const AlarmCase& c = GetParam();
    warn_voltage_value = c.warn;
    err_voltage_value = c.err;
    enable_buzzer_value = c.buzzer;
    control_api::set_ticks(c.ticks);

    EXPECT_EQ(alarm_control(c.volts), 0);

    // Only digitalWrite lines are compared, so other operations in the trace do not matter, but
    // the order of the writes does.
    EXPECT_EQ(trace_compact(trace_ops(root.trace(), "digitalWrite")), c.writes);
    const std::string log = root.log();
    for (const char* line : {kWarnLine, kChangeLine}) {
        // Both warnings are looked for in each case: the expected one has to be there and the
        // other has to be absent.
        const bool expected = c.logged != nullptr && std::string(c.logged) == line;
        EXPECT_EQ(log.find(line) != std::string::npos, expected) << line << " in\n" << log;
    }
    // Not idle or no verdict: not a line in the log.
    if (c.writes.empty()) {
        EXPECT_EQ(log, "");
    }
    // The alarm only reads the idle count; a case that changed it would fail here.
    EXPECT_EQ(control_api::ticks(), c.ticks);
}

INSTANTIATE_TEST_SUITE_P(Levels, AlarmTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class AlarmStates : public PartTest {
protected:
    AlarmStates() : PartTest(Start{.log = false}) {}
};

TEST_F(AlarmStates, OnlyZeroAndOneAct)
{
    set_alarm_pins();
    // With the buzzer on, pin 22 is raised together with 20, so both appear in the trace below.
    enable_buzzer_value = true;

    // A state other than 0 or 1 comes back unchanged and writes nothing, so the trace starts with
    // the writes of alarm_highest(1). alarm_highest() drives 20 and 22, alarm_low() drives 16.
    EXPECT_EQ(alarm_highest(2), 2);
    EXPECT_EQ(alarm_low(-1), -1);
    EXPECT_EQ(alarm_highest(1), 1);
    EXPECT_EQ(alarm_low(1), 1);
    EXPECT_EQ(alarm_low(0), 0);
    EXPECT_EQ(alarm_highest(0), 0);
    EXPECT_EQ(trace_compact(trace_ops(root.trace(), "digitalWrite")),
              (Compact{"digitalWrite(20,1)", "digitalWrite(22,1)", "digitalWrite(16,1)", "digitalWrite(16,0)",
                       "digitalWrite(20,0)", "digitalWrite(22,0)"}));
}

}  // namespace
