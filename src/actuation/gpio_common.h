// Pin tables of the active model and the generic pin operations.
#pragma once

#include <cstdint>
#include <span>

extern int32_t gpioWPi[40];
extern int32_t gpioCount;
extern int32_t gpioPwm[30];
extern int32_t gpio_softpwmCount;

// The two hardware PWM channels, pins 21 and 2.
inline constexpr int kPwmPinA = 21;
inline constexpr int kPwmPinB = 2;

void init_gpioWPi(const int32_t* pins);  // list ends with -1
void init_gpioPwm(const int32_t* pins);  // list ends with -1
// Both PWM channels as PWM outputs with divisor 480 and the given range.
void pwm_init_range(unsigned int range);
void pwm_init_speed();  // range 1000: the drive models
void pin_all_default();
void pwm_all_default();
void pin_value(int32_t pin, int32_t val);
void pwm_value(int32_t pin, int32_t val);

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
        if (val <= row.upper)
            return row.value;
    }
    return kNoWrite;
}

// A drive triple's mode 1 to 4 picks its handler, which gets the triple's val; other
// modes do nothing.
using ModeHandler = void (*)(uint8_t val);
void drive_by_mode(const uint8_t* triple, const ModeHandler (&handlers)[4]);

// The vals that move an output, lo to hi inclusive; empty (lo > hi) when none do.
struct ValRange {
    int lo = 1;
    int hi = 0;
};

// The vals for which a table gives another value than at val 0 (the output at rest), up
// to its last row: past it the channel keeps its value.
constexpr ValRange band_moving_range(std::span<const Band> table)
{
    const int rest = band_value(table, 0);
    int lower = 0;  // first val of the current row
    for (const Band& row : table) {
        if (row.value != rest)
            return {lower, table.back().upper};
        lower = row.upper + 1;
    }
    return {};
}

// The vals common to both ranges.
constexpr ValRange range_both(ValRange a, ValRange b) { return {a.lo > b.lo ? a.lo : b.lo, a.hi < b.hi ? a.hi : b.hi}; }

// pwmWrite(pin, the table's value for val), or no write past the last row.
void pwm_write_band(int pin, std::span<const Band> table, uint8_t val);
