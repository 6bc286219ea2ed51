// Internals shared by the platform sources: the GPIO backend tables, the sim board's
// I2C and command hooks and the trace writer. Not for use outside src/platform/ and
// its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <ctime>

#include <sys/types.h>

#include "platform/sim_world.h"

namespace platform::detail {

// One GPIO backend: the nine wiringPi calls. The dispatcher forwards to the table of
// the active backend, so a backend is just another table.
struct GpioTable {
    int (*wiringPiSetup)();
    void (*pinMode)(int pin, int mode);
    void (*digitalWrite)(int pin, int value);
    int (*digitalRead)(int pin);
    void (*pwmWrite)(int pin, int value);
    void (*pwmSetClock)(int pin, int divisor);
    void (*pwmSetRange)(int pin, unsigned int range);
    int (*softPwmCreate)(int pin, int initial_value, int pwm_range);
    void (*softPwmWrite)(int pin, int value);
};

extern const GpioTable sim_gpio;

// The board's table (board_gpio.cpp): empty until board_gpio_load has bound every call.
extern GpioTable board_gpio;
// Opens the wiringPi library (a path, or a file name the loader searches) and binds the
// nine calls. Returns 0, or -1 with the reason in why: the
// loader's message, or the first call the library lacks.
int board_gpio_load(const std::string& library, std::string& why);
bool board_gpio_loaded();

// The sim board's I2C bus and command recorder (sim_board.cpp, sim_i2c.cpp).
int sim_i2c_open(const char* path, int flags);
int sim_i2c_select_slave(int fd, unsigned long address);
ssize_t sim_i2c_write(int fd, const void* buf, size_t count);
ssize_t sim_i2c_read(int fd, void* buf, size_t count);
int sim_i2c_close(int fd);

// Trace writer (sim_trace.cpp). Lines are built field by field and written whole.
void trace_open(const std::string& path);  // "" stops tracing
// With ends_only, of a run of identical writes to an output (digitalWrite, pwmWrite,
// softPwmWrite of the same value to the same pin) only the first and the last are
// written: a repeat is held back, and the latest held repeat of each output goes out
// just before the next line that is written, so the file stays in time order.
void trace_set_repeats(bool ends_only);
// Pairs nest; at the outermost end the lines waiting go out in one write (TraceBatch).
void trace_batch_begin();
void trace_batch_end();

// The simulated world (sim_world.cpp); the caller holds the sim board's mutex.
struct SimState;
void world_reset_locked();
// Brings the world to this moment with the outputs as they stood: before every write
// and read of the board.
void world_advance_locked(const SimState& s);
void world_advance_locked_now();  // takes the mutex itself (the ticker)
// The pack's voltage and current, when the world is on.
bool world_battery_locked(double& volts, double& amps);
// For the world's test API (platform/testing/): its state now, its test clock, a step of it.
sim::WorldState world_snapshot_locked(const SimState& s);
void world_test_clock_locked(double start);
void world_step_locked(const SimState& s, double seconds);

class TraceLine {
public:
    explicit TraceLine(const char* op);
    // Stamps the line with this CLOCK_MONOTONIC time (seconds) instead.
    TraceLine& at(double t);
    // Fields already in JSON, each with its leading comma.
    TraceLine& raw(std::string_view fields);
    TraceLine& num(const char* key, long long value);
    TraceLine& str(const char* key, std::string_view value);
    TraceLine& strs(const char* key, const std::vector<std::string>& values);
    TraceLine& bytes(const char* key, const uint8_t* data, size_t count);
    // Appends the line to the trace, if one is open, stamped with the CLOCK_MONOTONIC
    // of its construction: the moment of the output, as a board has it, not the
    // moment the text is ready. Without a trace file nothing is built or taken.
    void emit();

private:
    bool on_;  // a trace file was open at construction
    timespec t_{};
    std::string body_;
    const char* op_;
    long long pin_ = -1, value_ = -1;  // of a pin write, for leaving out repeats
};

std::string json_quote(std::string_view text);
// Seconds with exactly six decimals (microseconds, truncated).
std::string trace_stamp(const timespec& time);

}  // namespace platform::detail
