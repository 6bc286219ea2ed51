/*
 * Gives tests direct access to the control unit's globals: the count and the model code by single
 * atomic loads and stores, the stopped flag under gControlMutex.
 */
#include "support/control_api.h"

#include "actuation/control_state.h"

namespace control_api {

using namespace control::detail;

void reset()
{
    std::lock_guard<std::mutex> lock(gControlMutex);
    AppExit_pin_pwm = 0;
    gPwmCount = 0;
    gOutputsStopped = false;
}

int32_t ticks() { return gPwmCount.load(); }
void set_ticks(int32_t ticks) { gPwmCount.store(ticks); }
uint16_t model_code() { return AppExit_pin_pwm.load(); }
void set_model_code(uint16_t code) { AppExit_pin_pwm.store(code); }

bool stopped()
{
    std::lock_guard<std::mutex> lock(gControlMutex);
    return gOutputsStopped;
}

void set_stopped(bool stopped)
{
    std::lock_guard<std::mutex> lock(gControlMutex);
    gOutputsStopped = stopped;
}

// Ownership moves to the caller. Until it is released, reset(), stopped() and set_stopped() block,
// so the holding thread must not call them.
std::unique_lock<std::mutex> hold_lock() { return std::unique_lock<std::mutex>(gControlMutex); }

}  // namespace control_api
