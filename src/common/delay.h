// Sleeps, and the counters that the timed threads drive.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

// An atomic counter whose stores wake a thread that waits for it to change, so that the
// thread can sleep while the value is held. Only stores wake it: the read-modify-writes
// are that thread's own.
class WakingCounter : public std::atomic<int32_t> {
public:
    using std::atomic<int32_t>::atomic;
    int32_t operator=(int32_t value) noexcept
    {
        store(value);
        return value;
    }
    void store(int32_t value, std::memory_order order = std::memory_order_seq_cst) noexcept
    {
        std::atomic<int32_t>::store(value, order);
        notify_all();
    }
};

// Milliseconds since the last reset, held at 10000.
extern WakingCounter device_delay_count;
// Whole seconds of monotonic_seconds(), taken just before the service threads start: a
// step of the wall clock (NTP on a board without a real-time clock) must not move it.
extern time_t gStart;
// The same moment in seconds since the epoch, for what peers read as a date (the status).
extern time_t gStartUnix;

// Whole seconds of CLOCK_MONOTONIC.
time_t monotonic_seconds();

// One nanosleep of seconds + milliseconds; an interrupted sleep is not resumed.
void Delay_Ms(int32_t seconds, int32_t milliseconds);
// One nanosleep of microseconds (below 1 000 000).
void Delay_us(int32_t microseconds);
