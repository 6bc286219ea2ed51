#include "actuation/ship.h"

#include "actuation/gpio_common.h"

void ship_Init_0301()
{
    init_gpioWPi(kDriveModelOutputs);
    pwm_init_speed();
    // No duty yet: the first manoeuvre or the watchdog's stop writes both channels.
    AppExit_pin_pwm = 301;
}
