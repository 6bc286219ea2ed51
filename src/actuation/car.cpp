#include "actuation/car.h"

#include "actuation/gpio_common.h"
#include "actuation/gpio_pwm_car0102.h"
#include "actuation/gpio_pwm_carship.h"

void car_Init_0101()
{
    static constexpr int32_t kOutputs[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1};
    init_gpioWPi(kOutputs);
    pwm_init_speed();
    middle_pwm();
    AppExit_pin_pwm = 101;
}

void car_Init_0102()
{
    static constexpr int32_t kOutputs[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1};
    init_gpioWPi(kOutputs);
    pwm_init_speed();
    car0102_speed_stop();
    AppExit_pin_pwm = 102;
}
