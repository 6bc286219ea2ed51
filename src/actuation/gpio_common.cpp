/*
 * Keeps the active model's plain and soft-PWM pins in two tables and works on outputs through
 * them. The init functions fill the tables, and the single-pin writes and the all-default
 * functions then act on listed pins only. There is no locking here: the control unit holds its
 * mutex around its calls. The last two functions turn a drive triple into a handler call and a val
 * into a hardware PWM value.
 */
#include "actuation/gpio_common.h"

#include <cstddef>

#include "common/log.h"
#include "common/shared_state.h"
#include "platform/gpio.h"

int32_t gpioWPi[40];
int32_t gpioCount;
int32_t gpioPwm[30];
int32_t gpio_softpwmCount;

namespace {

// Appends a -1-terminated list to a table; the whole list lands before any pin is touched.
// A table that is full takes no more (a second set-up in one process would overrun it).
template <size_t N>
void append_pins(const int32_t* pins, int32_t (&table)[N], int32_t& count)
{
    for (const int32_t* p = pins; *p != -1; ++p) {
        // With N = 40 a 41st pin is logged and dropped, together with the rest of its list.
        if (count < 0 || static_cast<size_t>(count) >= N) {
            my_zlog_error("The pin table is full (%zu pins): pin %d is not set up", N, *p);
            return;
        }
        table[count++] = *p;
    }
}

bool listed(const int32_t* table, int32_t count, int32_t pin)
{
    for (int32_t i = 0; i < count; ++i) {
        if (table[i] == pin)
            return true;
    }
    return false;
}

}  // namespace

void init_gpioWPi(const int32_t* pins)
{
    append_pins(pins, gpioWPi, gpioCount);
    // Runs over the whole table, so a further list also sets the earlier pins low again.
    for (int32_t i = 0; i < gpioCount; ++i) {
        pinMode(gpioWPi[i], kPinOutput);
        digitalWrite(gpioWPi[i], 0);
    }
}

void init_gpioPwm(const int32_t* pins)
{
    append_pins(pins, gpioPwm, gpio_softpwmCount);
    for (int32_t i = 0; i < gpio_softpwmCount; ++i) {
        // Starts at duty 0 with range 100, so later soft-PWM values are percentages.
        softPwmCreate(gpioPwm[i], 0, 100);
    }
}

void pwm_init_range(unsigned int range)
{
    pinMode(kPwmPinA, kPinPwmOutput);
    pinMode(kPwmPinB, kPinPwmOutput);
    // This board's wiringPi sets divisor and range per pin.
    pwmSetClock(kPwmPinA, 480);
    // The range is the full-scale value: at 1000, writing 75 gives a 7.5 % duty.
    pwmSetRange(kPwmPinA, range);
    pwmSetClock(kPwmPinB, 480);
    pwmSetRange(kPwmPinB, range);
}

void pwm_init_speed() { pwm_init_range(1000); }

void pin_all_default()
{
    for (int32_t i = 0; i < gpioCount; ++i) {
        digitalWrite(gpioWPi[i], 0);
    }
}

void pwm_all_default()
{
    for (int32_t i = 0; i < gpio_softpwmCount; ++i) {
        softPwmWrite(gpioPwm[i], 0);
    }
}

void pin_value(int32_t pin, int32_t val)
{
    if (!listed(gpioWPi, gpioCount, pin))
        return;
    // Other levels are dropped, not clamped to 1.
    if (val != 0 && val != 1)
        return;
    digitalWrite(pin, val);
    my_zlog_debug("pin:%d,%d", pin, val);
}

void pwm_value(int32_t pin, int32_t val)
{
    if (!listed(gpioPwm, gpio_softpwmCount, pin))
        return;
    if (val != 0 && val != 1)
        return;
    // Truncated, not rounded: 0.29 gives 28.
    const int duty = static_cast<int>(shot_speed_value * 100.0);
    softPwmWrite(pin, val == 1 ? duty : 0);
    my_zlog_debug("pin:%d,%d", pin, duty);
}

void drive_by_mode(const uint8_t* triple, const ModeHandler (&handlers)[4])
{
    const uint8_t mode = triple[1];
    // Keeps the index within the four handlers: mode 4 calls handlers[3], while 0 or 5 calls
    // nothing.
    if (mode >= 1 && mode <= 4)
        handlers[mode - 1](triple[2]);
}

void pwm_write_band(int pin, std::span<const Band> table, uint8_t val)
{
    const int value = band_value(table, val);
    // With rows {49, 75} and {55, 71}, val 50 writes 71 and val 56 writes nothing; kNoWrite itself
    // must not reach the pin as a duty.
    if (value != kNoWrite)
        pwmWrite(pin, value);
}
