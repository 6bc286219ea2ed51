#include "actuation/device_exit.h"

#include "actuation/control.h"
#include "actuation/gpio_common.h"
#include "actuation/gpio_pwm_car0102.h"
#include "actuation/gpio_pwm_carship.h"
#include "actuation/gpio_pwm_tank0202.h"
#include "actuation/models.h"
#include "platform/gpio.h"

void car_exit_0101()
{
    middle_pwm();
    pin_all_default();
}

void car_exit_0102()
{
    car0102_speed_stop();
    pin_all_default();
}

// The hardware PWM pins are plain outputs here: written low once more after the others.
void tank_exit_0201()
{
    pin_all_default();
    digitalWrite(kPwmPinB, 0);
    digitalWrite(kPwmPinA, 0);
}

void tank_exit_0202()
{
    pin_all_default();
    pwm_all_default();
    tank0202_middle();
}

void ship_exit_0301()
{
    ship_stop_pwm();
    pin_all_default();
}

// Pins 2 and 21 are left alone: the head holds its position.
void ptz_exit_0401()
{
    pwm_all_default();
    pin_all_default();
}

void Device_exit_end()
{
    const ModelProfile* model = control::model();
    if (model && model->end)
        model->end();
}
