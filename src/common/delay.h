// Sleeps, and the counters that the timed threads drive.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

// 100 ms watchdog ticks since the last control command; held at 6 after a stop.
extern std::atomic<int32_t> gPwmCount;
// Milliseconds since the last reset, held at 10000.
extern std::atomic<int32_t> device_delay_count;
// Whole seconds since the epoch, taken just before the service threads start.
extern time_t gStart;

// One nanosleep of seconds + milliseconds; an interrupted sleep is not resumed.
void Delay_Ms(int32_t seconds, int32_t milliseconds);
// One nanosleep of microseconds (below 1 000 000).
void Delay_us(int32_t microseconds);
