// The simulated board's contract, and its own API for tests, benchmarks and fuzz targets:
// read and set the board model without going through the API under test. The board model
// itself is a backend of the daemon (rc_platform); the functions below are in
// rc_platform_testing (platform/testing/), which the daemon does not link.
//
// The board follows wiringPi where it matters to callers: softPwmCreate refuses a range
// of 0 or less and a pin that already runs soft PWM (-1), makes the pin an output driven
// low; softPwmWrite clamps to 0..range and does nothing on a pin without soft PWM (the
// trace keeps the value as called).
//
// The I2C bus (see sim_i2c.cpp for every rule): only "/dev/i2c-2" opens, holding an
// INA226 at 0x40; other addresses get ENXIO on the transfer, closed handles EBADF.
// 3-byte writes set a register, 1-byte writes the pointer, reads are 2 bytes, MSB first.
// Bus voltage comes from SimOptions::battery_v (1.25 mV per bit), current from
// SimOptions::current_a and the written calibration, with the board's 0.1 ohm shunt:
// currentLSB = 0.00512 / (CAL x 0.1); calibration 0 reads current 0. I2cFault::NoWrite
// refuses every write transfer (pointer writes too) with EIO; I2cFault::NoSelect makes
// every I2C_SLAVE request fail with EBUSY. i2c_close_fd is traced as
// {"op":"i2c_close"}.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/backend.h"

namespace sim {

struct PinState {
    int mode = -1;  // last pinMode, -1 never set
    int level = 0;  // last digitalWrite (or the input set by set_input)
    int pwm_value = -1;  // last pwmWrite, -1 never written
    int pwm_clock = -1;  // last pwmSetClock
    int pwm_range = -1;  // last pwmSetRange
    int soft_range = -1;  // softPwmCreate range, -1 no soft PWM on the pin
    int soft_value = -1;  // last softPwmCreate initial value or softPwmWrite
};

// Back to a fresh board (every pin unset, INA226 at power-on) with these options.
void reset(const platform::SimOptions& options = {});

PinState pin(int pin);

// Level that digitalRead returns for the pin (ends a waveform given by drive_input).
void set_input(int pin, int level);

// An input pin driven over time: from the call on, digitalRead on the pin returns each
// step's level for its duration (CLOCK_MONOTONIC), then the last step's level for good.
// For receivers that time a signal by sampling it.
struct InputStep {
    int level;
    long duration_us;
};
void drive_input(int pin, std::vector<InputStep> steps);

// While on, commands run for real as on the board (and are not traced); reset leaves it
// as it is. For tests that run what the daemon composes against stand-in programs first
// on PATH.
void run_commands(bool on);

// Every output call from the call on: one entry per pinMode, digitalWrite, pwmWrite,
// pwmSetClock, pwmSetRange, softPwmCreate and softPwmWrite, as called (the board model
// may clamp). For checks that must see each write, not only the last level; reset stops it.
struct OutputCall {
    const char* op;
    int pin;
    int value;
};
void record_outputs(bool on);
// The calls recorded since the last take.
std::vector<OutputCall> take_outputs();

// Holds the first write of value to pin by op ("digitalWrite", "pwmWrite", "softPwmWrite")
// that comes after its construction inside the board call, on the writer's thread, until
// release() or the destructor: a write in flight, for tests of what may write when. One
// hold at a time.
class WriteHold {
public:
    WriteHold(const char* op, int pin, int value);
    ~WriteHold();
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;
    // True once a writer waits in the hold.
    bool wait_held(std::chrono::milliseconds timeout);
    void release();
};

// What a simulated shell pipe (platform::open_shell_pipe) yields from now on, until the
// next reset; empty: nothing, as /dev/null.
void set_shell_output(std::string text);

// INA226 register as a read over the bus would return it now.
uint16_t ina226_register(uint8_t reg);
// Forces a raw register value; it stays, whatever is written, until the next reset.
void ina226_set_register(uint8_t reg, uint16_t value);

}  // namespace sim
