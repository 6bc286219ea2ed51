// Car 0102: direction level on pin 26 and duty on pin 21 for the motor driver, steering
// servo on pin 2 as on car 0101.
#pragma once

#include <cstdint>

#include "actuation/gpio_common.h"

void car0102_speed_change(const uint8_t* triple);
void car0102_mode_1_flont(uint8_t val);
void car0102_mode_2_back(uint8_t val);
void car0102_mode_3_left(uint8_t val);
void car0102_mode_4_right(uint8_t val);
void car0102_calculate_L_R(int angle);
void car0102_speed_stop();
ValRange car0102_val_range(int mode);
