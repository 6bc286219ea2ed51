// The tests' look into the control unit (actuation/control.h): its count, its lock and its
// stopped state, read and set without a command. The daemon has none of this; nothing but
// tests (and the fuzz targets) links it.
#pragma once

#include <cstdint>
#include <mutex>

namespace control_api {

// The unit as at process start: no model, count 0, not stopped.
void reset();
int32_t ticks();  // gPwmCount
void set_ticks(int32_t ticks);
uint16_t model_code();  // AppExit_pin_pwm
void set_model_code(uint16_t code);
bool stopped();  // gOutputsStopped
void set_stopped(bool stopped);
// The unit's lock, held as a writer holds it for its write.
std::unique_lock<std::mutex> hold_lock();

}  // namespace control_api
