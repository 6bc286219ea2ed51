// The GPIO library as the daemon sees it: wiringPi's calls, in the board variant's
// signatures (pwmSetClock and pwmSetRange take the pin first), dispatched to the
// active backend.
#pragma once

namespace platform {

// wiringPi's values for pinMode.
inline constexpr int kPinOutput = 1;
inline constexpr int kPinPwmOutput = 2;

int wiringPiSetup();
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
int digitalRead(int pin);
void pwmWrite(int pin, int value);
void pwmSetClock(int pin, int divisor);
void pwmSetRange(int pin, unsigned int range);
int softPwmCreate(int pin, int initial_value, int pwm_range);
void softPwmWrite(int pin, int value);

}  // namespace platform

// The modules call these by their wiringPi names.
using platform::digitalRead;
using platform::digitalWrite;
using platform::kPinOutput;
using platform::kPinPwmOutput;
using platform::pinMode;
using platform::pwmSetClock;
using platform::pwmSetRange;
using platform::pwmWrite;
using platform::softPwmCreate;
using platform::softPwmWrite;
using platform::wiringPiSetup;
