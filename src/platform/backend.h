// Which platform backend the daemon drives: the real board or the simulated one.
#pragma once

#include <string>

namespace platform {

enum class Backend { Board, Sim };

enum class I2cFault { None, Absent, NoSelect, NoWrite };

// Inputs and faults of the simulated board (RCNODE_SIM_*).
struct SimOptions {
    std::string trace_path;  // empty: no trace
    bool trace_repeat_ends = false;  // of a run of identical output writes, trace the first and last only
    double battery_v = 12.00;  // INA226 bus voltage
    double current_a = 0.50;  // INA226 current, negative while charging
    // The simulated world (platform/sim_world.h): the outputs move a machine and drain a
    // pack of this capacity; the INA226 reads the pack unless battery_v or current_a was
    // given (fixed).
    bool world = false;
    double battery_ah = 5.0;
    bool battery_fixed = false;
    bool current_fixed = false;
    I2cFault i2c = I2cFault::None;
    bool gpio_fail = false;  // wiringPiSetup returns -1
    bool shell_fail = false;  // shell commands end with exit code 1
    std::string ip_file{};  // empty: the system's interface list; else its first line is the one address
};

// The board's wiringPi library as the loader finds it by name (the library path).
inline constexpr const char* kWiringPiLibrary = "libwiringPi.so";

// Opens the board's wiringPi library (a path or a file name) and binds every call the
// daemon makes. Returns 0, or -1 with why naming the library and the reason (not found,
// not loadable, or the function it lacks); a refused library changes nothing.
int board_load(const std::string& library, std::string& why);

// True once board_load has succeeded.
bool board_available();

// Chooses the backend for every later platform call. Until it is called the sim
// backend is active with default options (what the unit tests use).
// Returns 0, or -1 when Board is asked for before the library is loaded.
int select_backend(Backend backend, const SimOptions& sim = {});

Backend active_backend();

const char* backend_name(Backend backend);

}  // namespace platform
