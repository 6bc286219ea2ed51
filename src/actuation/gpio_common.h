// Pin tables of the active model and the generic pin operations.
#pragma once

#include <cstdint>
#include <span>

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

// wiringPi's values for pinMode.
inline constexpr int kPinOutput = 1;
inline constexpr int kPinPwmOutput = 2;

// One row of a drive table: every val up to `upper` (inclusive) that an earlier row
// did not take gives `value`.
struct Band {
    uint8_t upper;
    int16_t value;
};

// A val past the last row of a table: the channel keeps its value.
inline constexpr int kNoWrite = -1;

// The value of the first row whose bound val does not exceed, or kNoWrite.
constexpr int band_value(std::span<const Band> table, uint8_t val)
{
    for (const Band& row : table) {
        if (val <= row.upper) return row.value;
    }
    return kNoWrite;
}

// pwmWrite(pin, the table's value for val), or no write past the last row.
void pwm_write_band(int pin, std::span<const Band> table, uint8_t val);
