// The simulated board's own API, for tests and tools: read and set the board model
// without going through the API under test.
#pragma once

#include <cstdint>
#include <string>

#include "platform/backend.h"

namespace sim {

struct PinState {
    int mode = -1;        // last pinMode, -1 never set
    int level = 0;        // last digitalWrite (or the input set by set_input)
    int pwm_value = -1;   // last pwmWrite, -1 never written
    int pwm_clock = -1;   // last pwmSetClock
    int pwm_range = -1;   // last pwmSetRange
    int soft_range = -1;  // softPwmCreate range, -1 no soft PWM on the pin
    int soft_value = -1;  // last softPwmCreate initial value or softPwmWrite
};

// Back to a fresh board (every pin unset, INA226 at power-on) with these options.
void reset(const platform::SimOptions& options = {});

PinState pin(int pin);

// Level that digitalRead returns for the pin.
void set_input(int pin, int level);

// INA226 register file, as the chip holds it.
uint16_t ina226_register(uint8_t reg);
void ina226_set_register(uint8_t reg, uint16_t value);

}  // namespace sim
