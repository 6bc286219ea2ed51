#include "actuation/pao.h"

#include "actuation/gpio_common.h"
#include "actuation/gpio_pwm_ptz.h"

void ptr_Init_0401()
{
    static constexpr int32_t kOutputs[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, -1};
    static constexpr int32_t kSoftPwm[] = {27, -1};
    init_gpioWPi(kOutputs);
    init_gpioPwm(kSoftPwm);
    pwm_PTZ_hz();
    PTZ_pwm_init();
    AppExit_pin_pwm = 401;
}
