#include "actuation/ship.h"

#include "actuation/gpio_common.h"

void ship_Init_0301()
{
    static constexpr int32_t kOutputs[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1};
    init_gpioWPi(kOutputs);
    pwm_init_speed();
    // No duty yet: the first manoeuvre or the watchdog's stop writes both channels.
    AppExit_pin_pwm = 301;
}
