// Car 0101 (drive channel pin 21, steering servo pin 2) and the boat 0301 (two motors
// on direction pins 5/7 and 24/26, the duty on both PWM channels).
#pragma once

#include <cstdint>

#include "actuation/gpio_common.h"

// Car 0101.
void speed_change(const uint8_t* triple);
void mode_1_flont(uint8_t val);
void mode_2_back(uint8_t val);
void mode_3_left(uint8_t val);
void mode_4_right(uint8_t val);
void car_calculate_L_R(int angle);
void middle_pwm();
// Steering angle in degrees for a left or right val, or kNoWrite; car 0102 steers by
// the same tables.
int car_left_angle(uint8_t val);
int car_right_angle(uint8_t val);
// The vals of a drive mode that move car 0101's drive or steering.
ValRange car_val_range(int mode);

// Boat 0301. Turn latch: 0 straight, 3 left, 4 right.
extern int32_t count_mode;

void ship_speed_change(const uint8_t* triple);
void ship_mode_flont(uint8_t val);
void ship_mode_back(uint8_t val);
void ship_mode_left_flont(uint8_t val);
void ship_mode_right_flont(uint8_t val);
void ship_mode_left_back(uint8_t val);
void ship_mode_right_back(uint8_t val);
void ship_stop_pwm();
// The vals of a drive mode that move the boat (a turn mode only latches: any val but 0).
ValRange ship_val_range(int mode);
