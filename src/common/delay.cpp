#include "common/delay.h"

WakingCounter device_delay_count{0};
time_t gStart = 0;
time_t gStartUnix = 0;

time_t monotonic_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

void Delay_Ms(int32_t seconds, int32_t milliseconds)
{
    // The product stays in 32 bits: callers keep milliseconds below 1000.
    timespec ts{seconds, static_cast<long>(milliseconds * 1000000)};
    nanosleep(&ts, nullptr);
}

void Delay_us(int32_t microseconds)
{
    // 999999 gives 999999000 ns, still in range; from 1000000 on nanosleep would fail at once
    // without sleeping.
    timespec ts{0, static_cast<long>(microseconds * 1000)};
    nanosleep(&ts, nullptr);
}
