#include "actuation/tank.h"

#include "actuation/gpio_common.h"

void tank_Init_0201()
{
    // No PWM on this model: pins 2 and 21 are plain outputs.
    static constexpr int32_t kOutputs[] = {2, 5, 6, 7, 10, 16, 20, 21, 22, 23, 24, 25, 26, 27, -1};
    init_gpioWPi(kOutputs);
    AppExit_pin_pwm = 201;
}

void tank_Init_0202()
{
    static constexpr int32_t kOutputs[] = {5, 6, 7, 16, 20, 22, 23, 24, 26, -1};
    static constexpr int32_t kSoftPwm[] = {27, -1};
    init_gpioWPi(kOutputs);
    init_gpioPwm(kSoftPwm);
    pwm_init_speed();
    // The tracks get their first pulse from the first command or the watchdog's stop.
    AppExit_pin_pwm = 202;
}
