// Pan-tilt head 0401: pan servo on pin 2, tilt servo on pin 21, 3 degrees per command.
#pragma once

#include <cstdint>

#include "actuation/gpio_common.h"

extern float Initial_value;  // start angle of both axes, degrees
// Current angles in degrees, 90 at start: pan 30..150, tilt 70..110. Only the step
// functions change them.
extern int32_t val_change;
extern int32_t val_up_down;

void pwm_PTZ_hz();
float calculate_pulse_width(int angle);
int calculate_duty_cycle(float pulse_ms);
void PTZ_pwm_init();
void PTZ_pwm_left();
void PTZ_pwm_right();
void PTZ_pwm_up();
void PTZ_pwm_down();
void PTZ_pwm_change(const uint8_t* triple);
// Any val but 0 steps an axis by 3 degrees.
ValRange ptz_val_range(int mode);
