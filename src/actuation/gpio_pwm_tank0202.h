// Tank 0202: servo-style pulses per track (right track pin 2, left track pin 21) and
// the recoil stop of the firing pin 27 on a one-worker task pool.
#pragma once

#include <cstdint>

#include "actuation/gpio_common.h"
#include "actuation/pthrpoll.h"

// Direction last given to the right track: 0 forward or stopped, 1 backward.
extern int32_t modecount;
// Pool of the recoil stop; null until the first firing command.
extern thread_pool_t* pool_tank;
// 0 until the first pin-27 command, then 1 for the rest of the run; read and written
// by tank_shot_back_stop only.
extern int32_t shot_count;

int tank0202_middle();
void mode_lift_flont(uint8_t v);
void mode_lift_back(uint8_t v);
void mode_right_flont(uint8_t v);
void mode_right_back(uint8_t v);
void tank0202_change(const uint8_t* triple);
// Modes 1 and 2 drive the right track, 3 and 4 the left one at val + 25.
ValRange tank0202_val_range(int mode);

int tank_shot_back_stop(int pin, int val);
void tank_shot_back_stop_task_function(void* argument);
void tank_shot_back_stop_task_end();
