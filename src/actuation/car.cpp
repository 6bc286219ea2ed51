#include "actuation/car.h"

#include "actuation/gpio_common.h"
#include "actuation/gpio_pwm_car0102.h"
#include "actuation/gpio_pwm_carship.h"

void car_Init_0101()
{
    init_gpioWPi(kDriveModelOutputs);
    pwm_init_speed();
    middle_pwm();
    AppExit_pin_pwm = 101;
}

void car_Init_0102()
{
    init_gpioWPi(kDriveModelOutputs);
    pwm_init_speed();
    car0102_speed_stop();
    AppExit_pin_pwm = 102;
}
