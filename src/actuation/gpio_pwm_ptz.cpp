/*
 * Turns drive commands into 3-degree steps of two servos. PTZ_pwm_change picks the axis and
 * direction, the step function moves and clamps the stored angle, and move_to converts that angle
 * to a pulse width, then to a duty, and writes it. The stored angles are the last ones commanded,
 * with no reading back from the servos.
 */
#include "actuation/gpio_pwm_ptz.h"

#include <cstdio>

#include "actuation/gpio_common.h"
#include "platform/gpio.h"

float Initial_value = 90.0f;
int32_t val_change = 90;
int32_t val_up_down = 90;

namespace {

constexpr int kPanPin = 2;
constexpr int kTiltPin = 21;
constexpr int kStep = 3;

void move_to(int pin, int angle)
{
    const int duty = calculate_duty_cycle(calculate_pulse_width(angle));
    printf("%d\n", duty);
    fflush(stdout);  // one line per step also when stdout is a pipe or a journal
    pwmWrite(pin, duty);
}

}  // namespace

// Range 1024 over the 20 ms servo period.
void pwm_PTZ_hz() { pwm_init_range(1024); }

float calculate_pulse_width(int angle)
{
    if (angle < 0)
        angle = 0;
    if (angle > 270)
        angle = 270;
    return static_cast<float>(angle * 0.007407407407407408 + 0.5);
}

// The fraction is cut off: 90 degrees is a pulse of about 1.167 ms, or 59.7 counts, written as 59.
int calculate_duty_cycle(float pulse_ms)
{
    // 20 ms period over a range of 1024, in single precision.
    return static_cast<int>((pulse_ms / 20.0f) * 1024.0f);
}

// The steps start from val_change and val_up_down, so Initial_value must agree with both or the
// first step jumps.
void PTZ_pwm_init()
{
    const int duty = calculate_duty_cycle(calculate_pulse_width(static_cast<int>(Initial_value)));
    pwmWrite(kTiltPin, duty);
    pwmWrite(kPanPin, duty);
}

void PTZ_pwm_left()
{
    val_change -= kStep;
    if (val_change <= 30)
        val_change = 30;
    move_to(kPanPin, val_change);
}

void PTZ_pwm_right()
{
    val_change += kStep;
    if (val_change > 149)
        val_change = 150;
    move_to(kPanPin, val_change);
}

void PTZ_pwm_up()
{
    val_up_down += kStep;
    if (val_up_down > 109)
        val_up_down = 110;
    move_to(kTiltPin, val_up_down);
}

void PTZ_pwm_down()
{
    val_up_down -= kStep;
    // From 72 a step gives 69, held at 70; steps back up then run 73, 76 and on to 91, missing 90.
    if (val_up_down <= 70)
        val_up_down = 70;
    move_to(kTiltPin, val_up_down);
}

ValRange ptz_val_range(int mode) { return mode >= 1 && mode <= 4 ? ValRange{1, 255} : ValRange{}; }

void PTZ_pwm_change(const uint8_t* triple)
{
    const uint8_t mode = triple[1];
    const uint8_t val = triple[2];
    if (val == 0)
        return;
    switch (mode) {
    case 1: PTZ_pwm_up(); break;
    case 2: PTZ_pwm_down(); break;
    case 3: PTZ_pwm_right(); break;
    case 4: PTZ_pwm_left(); break;
    default: break;
    }
}
