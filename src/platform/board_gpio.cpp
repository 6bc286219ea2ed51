// The board's GPIO backend: the board's wiringPi library, declared here (its variant
// takes the pin first in pwmSetClock and pwmSetRange). Built only when CMake found it.
#include "platform/detail.h"

namespace wpi {
extern "C" {
int wiringPiSetup(void);
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
int digitalRead(int pin);
void pwmWrite(int pin, int value);
void pwmSetClock(int pin, int divisor);
void pwmSetRange(int pin, unsigned int range);
int softPwmCreate(int pin, int initialValue, int pwmRange);
void softPwmWrite(int pin, int value);
}
}  // namespace wpi

namespace platform::detail {

const GpioTable board_gpio = {
    wpi::wiringPiSetup, wpi::pinMode,     wpi::digitalWrite,  wpi::digitalRead,  wpi::pwmWrite,
    wpi::pwmSetClock,   wpi::pwmSetRange, wpi::softPwmCreate, wpi::softPwmWrite,
};

}  // namespace platform::detail
