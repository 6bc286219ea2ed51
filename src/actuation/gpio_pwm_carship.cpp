#include "actuation/gpio_pwm_carship.h"

#include "actuation/gpio_common.h"
#include "platform/gpio.h"

int32_t count_mode;

namespace {

constexpr int kDrivePin = kPwmPinA;
constexpr int kSteerPin = kPwmPinB;

// The boat: each motor has a forward and a backward direction pin; both run on the
// same duty, written to both PWM channels.
constexpr int kMotorAForward = 5;
constexpr int kMotorABack = 7;
constexpr int kMotorBForward = 24;
constexpr int kMotorBBack = 26;

// Servo-style pulses in 20 us steps: 75 is neutral, shorter drives forward.
constexpr Band kForward[] = {
    {49, 75},  {55, 71},  {70, 70},  {75, 69},  {100, 68}, {110, 66}, {120, 65}, {130, 64},
    {140, 62}, {150, 60}, {160, 59}, {170, 58}, {180, 57}, {190, 56}, {200, 55},
};

// 101-110 stays on the 91-100 step (80): the slower neighbour, so the curve has no gap
// and no jump while reversing.
constexpr Band kReverse[] = {
    {49, 75},  {55, 76},  {65, 77},  {75, 78},  {90, 79},  {110, 80}, {120, 81}, {130, 82},
    {140, 83}, {150, 84}, {160, 85}, {170, 86}, {180, 87}, {190, 88}, {200, 89},
};

// Steering angles in degrees; left and right are not mirror images.
constexpr Band kLeftAngle[] = {
    {44, 90},  {51, 110}, {57, 120},  {63, 130},  {69, 130},  {75, 140},
    {81, 145}, {93, 150}, {100, 160}, {107, 170}, {120, 180},
};
constexpr Band kRightAngle[] = {
    {44, 90}, {51, 70}, {57, 66}, {63, 62}, {69, 55}, {75, 45}, {81, 40}, {93, 30}, {100, 20}, {107, 10}, {120, 0},
};

void steer(int angle)
{
    if (angle != kNoWrite)
        car_calculate_L_R(angle);
}

// Boat duty on both channels, 0 to 1000.
constexpr Band kShipDuty[] = {
    {50, 0},    {55, 200},  {60, 300},  {65, 350},  {70, 400},  {75, 450},  {90, 500},  {100, 550},  {110, 600},
    {120, 650}, {130, 700}, {140, 750}, {150, 800}, {160, 850}, {170, 900}, {180, 950}, {200, 1000},
};
// Reverse-right starts its 200 step one val earlier.
constexpr Band kShipDutyRightBack[] = {
    {49, 0},    {55, 200},  {60, 300},  {65, 350},  {70, 400},  {75, 450},  {90, 500},  {100, 550},  {110, 600},
    {120, 650}, {130, 700}, {140, 750}, {150, 800}, {160, 850}, {170, 900}, {180, 950}, {200, 1000},
};

struct PinLevel {
    int pin;
    int level;
};

// Direction levels first, in the given order, then the same duty on both channels. Past
// the last row nothing is written: flipped directions under the old duty would reverse
// the motors at full power.
void ship_run(const PinLevel (&levels)[4], std::span<const Band> duty_table, uint8_t val)
{
    const int duty = band_value(duty_table, val);
    if (duty == kNoWrite)
        return;
    for (const PinLevel& pl : levels)
        digitalWrite(pl.pin, pl.level);
    pwmWrite(kPwmPinA, duty);
    pwmWrite(kPwmPinB, duty);
}

}  // namespace

void speed_change(const uint8_t* triple)
{
    drive_by_mode(triple, {mode_1_flont, mode_2_back, mode_3_left, mode_4_right});
}

void mode_1_flont(uint8_t val) { pwm_write_band(kDrivePin, kForward, val); }
void mode_2_back(uint8_t val) { pwm_write_band(kDrivePin, kReverse, val); }
void mode_3_left(uint8_t val) { steer(car_left_angle(val)); }
void mode_4_right(uint8_t val) { steer(car_right_angle(val)); }

ValRange car_val_range(int mode)
{
    switch (mode) {
    case 1: return band_moving_range(kForward);
    case 2: return band_moving_range(kReverse);
    case 3: return band_moving_range(kLeftAngle);
    case 4: return band_moving_range(kRightAngle);
    }
    return {};
}

int car_left_angle(uint8_t val) { return band_value(kLeftAngle, val); }
int car_right_angle(uint8_t val) { return band_value(kRightAngle, val); }

void car_calculate_L_R(int angle)
{
    if (angle < 0)
        angle = 0;
    if (angle > 180)
        angle = 180;
    // The pulse is kept in single precision, as the servo values were measured with it.
    const float pulse_ms = static_cast<float>(angle * (1.0 / 90.0) + 0.5);
    const int value = static_cast<int>(pulse_ms / 20.0f * 1000.0f);
    pwmWrite(kSteerPin, value);
}

void middle_pwm()
{
    pwmWrite(kDrivePin, 75);
    car_calculate_L_R(90);
}

void ship_speed_change(const uint8_t* triple)
{
    const uint8_t mode = triple[1];
    const uint8_t val = triple[2];
    // Every step is evaluated: a turn command only sets the latch, the next drive uses it.
    if (val == 0)
        count_mode = 0;
    if (mode == 1 && count_mode == 0)
        ship_mode_flont(val);
    if (mode == 2 && count_mode == 0)
        ship_mode_back(val);
    if (mode == 3)
        count_mode = 3;
    if (mode == 4)
        count_mode = 4;
    if (mode == 1) {
        if (count_mode == 3)
            ship_mode_left_flont(val);
        else if (count_mode == 4)
            ship_mode_right_flont(val);
    }
    if (mode == 2) {
        if (count_mode == 3)
            ship_mode_left_back(val);
        else if (count_mode == 4)
            ship_mode_right_back(val);
    }
}

void ship_mode_flont(uint8_t val)
{
    ship_run({{kMotorAForward, 1}, {kMotorABack, 0}, {kMotorBForward, 1}, {kMotorBBack, 0}}, kShipDuty, val);
}

void ship_mode_back(uint8_t val)
{
    ship_run({{kMotorAForward, 0}, {kMotorABack, 1}, {kMotorBForward, 0}, {kMotorBBack, 1}}, kShipDuty, val);
}

void ship_mode_left_flont(uint8_t val)
{
    ship_run({{kMotorBForward, 1}, {kMotorBBack, 0}, {kMotorAForward, 0}, {kMotorABack, 0}}, kShipDuty, val);
}

void ship_mode_right_flont(uint8_t val)
{
    ship_run({{kMotorAForward, 1}, {kMotorABack, 0}, {kMotorBForward, 0}, {kMotorBBack, 0}}, kShipDuty, val);
}

void ship_mode_left_back(uint8_t val)
{
    ship_run({{kMotorAForward, 0}, {kMotorABack, 0}, {kMotorBForward, 0}, {kMotorBBack, 1}}, kShipDuty, val);
}

void ship_mode_right_back(uint8_t val)
{
    ship_run({{kMotorAForward, 0}, {kMotorABack, 1}, {kMotorBForward, 0}, {kMotorBBack, 0}}, kShipDutyRightBack, val);
}

ValRange ship_val_range(int mode)
{
    switch (mode) {
    case 1:
    case 2: return range_both(band_moving_range(kShipDuty), band_moving_range(kShipDutyRightBack));
    case 3:
    case 4: return {1, 255};
    }
    return {};
}

void ship_stop_pwm()
{
    pwmWrite(kPwmPinA, 0);
    pwmWrite(kPwmPinB, 0);
    for (int pin : {kMotorAForward, kMotorABack, kMotorBForward, kMotorBBack})
        digitalWrite(pin, 0);
}
