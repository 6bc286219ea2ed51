#include "actuation/gpio_pwm_car0102.h"

#include "actuation/gpio_common.h"
#include "actuation/gpio_pwm_carship.h"
#include "platform/gpio.h"

namespace {

constexpr int kDirPin = 26;
constexpr int kDrivePin = 21;

// With the direction pin high a lower duty drives harder; 1000 holds the motor.
// val 0 is handled before the table.
constexpr Band kForward[] = {
    {49, 1000}, {55, 650},  {60, 600},  {65, 550},  {70, 500},  {75, 450}, {100, 400}, {120, 350},
    {130, 300}, {140, 250}, {150, 200}, {160, 150}, {170, 100}, {190, 50}, {200, 0},
};

// With the direction pin low a higher duty drives harder; 0 holds the motor.
constexpr Band kReverse[] = {
    {49, 0},    {90, 160},  {100, 185}, {110, 210}, {120, 235}, {130, 260},
    {140, 285}, {160, 310}, {170, 335}, {180, 360}, {190, 385}, {200, 510},
};

void steer(int angle)
{
    if (angle != kNoWrite)
        car0102_calculate_L_R(angle);
}

}  // namespace

void car0102_speed_change(const uint8_t* triple)
{
    drive_by_mode(triple, {car0102_mode_1_flont, car0102_mode_2_back, car0102_mode_3_left, car0102_mode_4_right});
}

// Past the last row neither the direction nor the duty is written: a direction flipped
// under the old duty would drive with a value no row pairs with it.
void car0102_mode_1_flont(uint8_t val)
{
    if (band_value(kForward, val) == kNoWrite)
        return;
    pin_value(kDirPin, 1);
    if (val == 0) {
        // Stick released: back to the standstill of a stop (direction low, duty 0).
        pin_value(kDirPin, 0);
        pwmWrite(kDrivePin, 0);
        return;
    }
    pwm_write_band(kDrivePin, kForward, val);
}

void car0102_mode_2_back(uint8_t val)
{
    if (band_value(kReverse, val) == kNoWrite)
        return;
    pin_value(kDirPin, 0);
    pwm_write_band(kDrivePin, kReverse, val);
}

ValRange car0102_val_range(int mode)
{
    switch (mode) {
    case 1: return band_moving_range(kForward);
    case 2: return band_moving_range(kReverse);
    }
    return car_val_range(mode);  // the same steering
}

void car0102_mode_3_left(uint8_t val) { steer(car_left_angle(val)); }
void car0102_mode_4_right(uint8_t val) { steer(car_right_angle(val)); }

// Same servo, same arithmetic as car 0101.
void car0102_calculate_L_R(int angle) { car_calculate_L_R(angle); }

void car0102_speed_stop()
{
    pwmWrite(kDrivePin, 0);
    car0102_calculate_L_R(90);
}
