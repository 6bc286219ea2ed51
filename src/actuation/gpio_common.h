// Pin tables of the active model and the generic pin operations.
#pragma once

#include <cstdint>

extern int32_t gpioWPi[40];
extern int32_t gpioCount;
extern int32_t gpioPwm[30];
extern int32_t gpio_softpwmCount;
extern uint16_t AppExit_pin_pwm;

void init_gpioWPi(const int32_t* pins);   // list ends with -1
void init_gpioPwm(const int32_t* pins);   // list ends with -1
void pwm_init_speed();
void pin_all_default();
void pwm_all_default();
void pin_value(int32_t pin, int32_t val);
void pwm_value(int32_t pin, int32_t val);
