// The sim board's trace (RCNODE_SIM_TRACE): the one definition of its op names and the
// one reader of its lines. The writer is sim_trace.cpp; the console, the benchmarks and
// the tests read through parse_trace_line.
//
// One JSON object per line, {"t":12.345678,"op":"pwmWrite","pin":21,"value":75}: t is
// CLOCK_MONOTONIC seconds (microseconds), then the op's fields:
//   wiringPiSetup; pinMode pin, value (mode); digitalWrite, digitalRead (the level
//   returned), pwmWrite, pwmSetClock, pwmSetRange, softPwmWrite pin, value;
//   softPwmCreate pin, value, range; i2c_open path; i2c_slave address; i2c_write,
//   i2c_read bytes (array of numbers); i2c_close; shell command (the text handed to the
//   shell); exec argv (array of strings); world x, y (m), heading (degrees), speed
//   (m/s), volts, amps, and pan, tilt (degrees) on the pan-tilt head: the simulated
//   machine (platform/sim_world.h), when it changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trace_op {
inline constexpr const char* kWiringPiSetup = "wiringPiSetup";
inline constexpr const char* kPinMode = "pinMode";
inline constexpr const char* kDigitalWrite = "digitalWrite";
inline constexpr const char* kDigitalRead = "digitalRead";
inline constexpr const char* kPwmWrite = "pwmWrite";
inline constexpr const char* kPwmSetClock = "pwmSetClock";
inline constexpr const char* kPwmSetRange = "pwmSetRange";
inline constexpr const char* kSoftPwmCreate = "softPwmCreate";
inline constexpr const char* kSoftPwmWrite = "softPwmWrite";
inline constexpr const char* kI2cOpen = "i2c_open";
inline constexpr const char* kI2cSlave = "i2c_slave";
inline constexpr const char* kI2cWrite = "i2c_write";
inline constexpr const char* kI2cRead = "i2c_read";
inline constexpr const char* kI2cClose = "i2c_close";
inline constexpr const char* kShell = "shell";
inline constexpr const char* kExec = "exec";
inline constexpr const char* kWorld = "world";
}  // namespace trace_op

struct TraceEvent {
    double t = 0;  // CLOCK_MONOTONIC seconds
    std::string op;
    std::optional<int> pin;
    std::optional<int> value;
    std::optional<int> range;
    std::optional<long> address;  // i2c_slave
    std::string path;  // i2c_open
    std::string command;  // shell
    std::vector<std::string> argv;  // exec
    std::vector<int> bytes;  // i2c_write, i2c_read
    // world
    std::optional<double> x, y, heading, speed, volts, amps, pan, tilt;
    std::string line;  // the raw JSON line
};

// The event of one line (without its newline); nothing when the line is not a JSON
// object with a number "t" and a string "op".
std::optional<TraceEvent> parse_trace_line(std::string_view line);
