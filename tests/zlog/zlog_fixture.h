// The log engine's tests: local time is UTC, the engine's clock stands still at a time the
// test sets, and every test ends with the engine closed and the system clock back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/tempdir.h"
#include "zlog/zlog.h"

class ZlogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        set_time(2024, 3, 5, 6, 7, 8, 9123456);
        zlog_set_clock_for_test(fixed_clock);
    }
    void TearDown() override
    {
        zlog_fini();
        zlog_set_clock_for_test(nullptr);
    }

    // The engine's time from now on (UTC). Set it only while no other thread logs.
    static void set_time(int y, int mon, int d, int h = 12, int min = 0, int s = 0, long nsec = 0)
    {
        tm t{};
        t.tm_year = y - 1900;
        t.tm_mon = mon - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = min;
        t.tm_sec = s;
        now_.tv_sec = timegm(&t);
        now_.tv_nsec = nsec;
    }
    static const timespec& now() { return now_; }

    TempDir dir;

private:
    static void fixed_clock(timespec* ts) { *ts = now_; }
    static inline timespec now_{};
};

// A table-driven fixture of the same kind.
template <class Case> class ZlogCaseTest : public ZlogTest, public ::testing::WithParamInterface<Case> {};
