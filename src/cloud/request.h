// Remote settings fetched from the settings service at start.
#pragma once

#include <cstdint>

extern bool enable_buzzer_value;     // buzzer of the battery alarm
extern double warn_voltage_value;    // warning threshold, volts
extern double err_voltage_value;     // change-battery threshold, volts
extern double shot_speed_value;      // soft-PWM duty fraction of the shot output
