#include "sensors/warm.h"

#include "actuation/control.h"
#include "common/log.h"
#include "common/shared_state.h"

namespace {
constexpr int32_t kWarnPin = 16;
constexpr int32_t kChangeBatteryPin = 20;
constexpr int32_t kBuzzerPin = 22;
}  // namespace

int alarm_highest(int state)
{
    if (state == 1) {
        control::alarm_output(kChangeBatteryPin, 1);
        if (enable_buzzer_value)
            control::alarm_output(kBuzzerPin, 1);
    } else if (state == 0) {
        control::alarm_output(kChangeBatteryPin, 0);
        control::alarm_output(kBuzzerPin, 0);
    }
    return state;
}

int alarm_low(int state)
{
    if (state == 1) {
        control::alarm_output(kWarnPin, 1);
    } else if (state == 0) {
        control::alarm_output(kWarnPin, 0);
    }
    return state;
}

int alarm_control(float voltage)
{
    // Only while idle: a driving machine is not interrupted by the alarm.
    if (!control::idle())
        return 0;
    const double v = voltage;
    // Ordered comparisons: a NaN reading matches no branch and leaves the outputs alone.
    if (v >= warn_voltage_value) {
        alarm_highest(0);
        alarm_low(0);
    } else if (v >= err_voltage_value && v <= warn_voltage_value) {
        alarm_low(1);
        alarm_highest(0);
        my_zlog_warn("电压警告");
    } else if (v < err_voltage_value) {
        alarm_highest(1);
        alarm_low(1);
        my_zlog_warn("换电警告");
    }
    return 0;
}
