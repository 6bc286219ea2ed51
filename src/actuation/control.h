// The control unit: the one owner of the outputs. It alone holds the active model
// (AppExit_pin_pwm), the watchdog count (gPwmCount), the lock (gControlMutex) and the
// stopped state (gOutputsStopped); every output write of the daemon passes through it,
// under its one lock, so that no two writers interleave and nothing writes after the
// safe stop. The model's set-up, drive, stop and pin functions are called only from here.
//
// Who calls what, from which thread:
//   set_up          main thread, at start-up (model selection; --rest)
//   command, pin    MQTT thread: drive and pin commands (mqtt/mqtt_command.cpp)
//   tick            watchdog thread, every 100 ms (app/thread_main.cpp)
//   idle,
//   alarm_output    telemetry thread: the battery alarm (sensors/warm.cpp)
//   shot            tank 0202's recoil task, on its pool worker (actuation/gpio_pwm_tank0202.cpp)
//   stop_for_good   the safe stop (app/signal_stop.cpp), --rest, the stop before a reboot
//   model           any thread
// Each of them takes the lock for its whole write; none may be called from inside another
// (the lock is not recursive), nor from a model's set-up, drive, stop or pin function.
#pragma once

#include <cstdint>

#include "actuation/models.h"

namespace control {

// The active model's record; nullptr before a set-up.
const ModelProfile* model();

// The model's plain outputs, soft-PWM pins and hardware PWM, its start state, then
// AppExit_pin_pwm = its code (the last step). Once per process. Nothing after stop_for_good.
void set_up(const ModelProfile& model);

// A drive command, the control triple (type, mode, val): feeds the watchdog and runs the
// active model's drive function. A val that no row of its mode's table takes (above the
// record's val_range, or a mode without a table) is no command: nothing written, the
// watchdog not fed, one warning. False when nothing was taken.
bool command(const uint8_t* triple);

// A pin command (level 0 or 1): feeds the watchdog, sets a plain output or switches a
// soft-PWM output of the profile, then the model's pin hook. A pin that the model's drive
// function writes is refused with a warning: nothing written, the watchdog not fed.
bool pin(uint8_t pin, uint8_t level);

// The watchdog's 100 ms step: counts, and from the fifth tick without a command calls the
// model's stop on every tick, the count then held at 6.
void tick();

// No control command for about 500 ms: more than four ticks since the last one.
bool idle();

// The battery alarm's lamp or buzzer: pin_value(pin, level). False once stopped for good.
bool alarm_output(int32_t pin, int32_t level);

// Tank 0202's recoil stop: the recoil task's write. False once stopped for good.
bool shot(void (*write)());

// The model's stop once more, then no output is written again by anyone (signals, the end
// of the process, before a reboot). A second call writes nothing.
void stop_for_good();

}  // namespace control
