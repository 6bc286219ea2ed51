// The sim board's state, shared by its GPIO and I2C halves. Every member is guarded by mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/sim.h"

namespace platform::detail {

struct SimI2cHandle {
    bool holds_chip = false;  // opened on the bus the INA226 sits on
    long address = -1;  // I2C_SLAVE target, -1 none yet
};

struct SimState {
    std::mutex mutex;
    SimOptions options;
    std::map<int, sim::PinState> pins;
    // Inputs driven over time (sim::drive_input): the steps and when they began.
    struct InputWave {
        std::vector<sim::InputStep> steps;
        double start = 0;  // CLOCK_MONOTONIC seconds
    };
    std::map<int, InputWave> waves;
    // sim::record_outputs, sim::set_shell_output
    bool recording = false;
    std::vector<sim::OutputCall> outputs;
    std::string shell_output;

    // INA226: register file; forced[reg] marks a value a test set that the chip keeps.
    uint16_t regs[256] = {};
    bool forced[256] = {};
    uint8_t pointer = 0;
    std::map<int, SimI2cHandle> fds;
    int next_fd = 1000;
};

SimState& sim_state();
// Back to a fresh board with these options (the backend's choice at start, and
// sim::reset); the trace opened anew.
void sim_configure(const SimOptions& options);
// CLOCK_MONOTONIC seconds, the clock of the driven inputs.
double monotonic_now();
// The INA226 register as a read over the bus returns it now. Caller holds the mutex.
uint16_t sim_ina226_read_locked(const SimState& s, uint8_t reg);
// While on, commands run for real (sim::run_commands).
extern std::atomic<bool> sim_runs_commands;

// A look at each output write (pinMode, digitalWrite, pwmWrite, pwmSetClock, pwmSetRange,
// softPwmCreate, softPwmWrite) before it reaches the board model: on the writer's thread,
// outside the model's lock, so that it may hold the write. Set only by the test library
// (sim::WriteHold); null in the daemon.
using SimWriteHook = void (*)(const char* op, int pin, int value);
extern std::atomic<SimWriteHook> sim_write_hook;
void sim_before_write(const char* op, int pin, int value);
// Chip at power-on, every handle closed. Caller holds the mutex.
void sim_i2c_reset_locked(SimState& s);

}  // namespace platform::detail
