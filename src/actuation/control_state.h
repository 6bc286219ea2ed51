// The control unit's state. Only actuation/control.cpp and the tests' control API
// (tests/support/control_api.h) include this: every other part goes through control.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace control::detail {

// Model code of the active model (101 ... 401); 0 until a set-up has finished.
extern std::atomic<uint16_t> AppExit_pin_pwm;
// 100 ms watchdog ticks since the last control command; held at 6 after a stop.
extern std::atomic<int32_t> gPwmCount;
// Held by every writer for its whole write: a command from its watchdog reset through its
// drive, the watchdog from its count through the stop to the 6, the set-up, the alarm,
// the recoil task and the safe stop.
extern std::mutex gControlMutex;
// Set by stop_for_good under the lock once the outputs are at rest: nothing writes after it.
extern bool gOutputsStopped;

}  // namespace control::detail
