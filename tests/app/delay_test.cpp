// The two sleeps: their length, and a signal cutting them short without a retry.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/delay.h"
#include "support/poll.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct SleepCase {
    const char* what;
    std::function<void()> sleep;
    std::chrono::milliseconds at_least;
};

TEST(Delay, SleepsSecondsPlusMillisecondsOrMicroseconds)
{
    for (const SleepCase& c : {
             SleepCase{"Delay_Ms(0, 60)", [] { Delay_Ms(0, 60); }, 60ms},
             SleepCase{"Delay_Ms(1, 0)", [] { Delay_Ms(1, 0); }, 1000ms},
             SleepCase{"Delay_us(40000)", [] { Delay_us(40000); }, 40ms},
         }) {
        const auto start = Clock::now();
        c.sleep();
        const auto slept = Clock::now() - start;
        EXPECT_GE(slept, c.at_least) << c.what;
        EXPECT_LT(slept, c.at_least + 500ms) << c.what;
    }
}

extern "C" void ignore_signal(int) {}

struct CutCase {
    const char* what;
    std::function<void()> sleep;
    std::chrono::milliseconds full;  // the whole sleep, which must not be reached
};

TEST(Delay, ASignalEndsTheSleepAndTheRestIsNotSlept)
{
    struct sigaction sa {
    }, old{};
    sa.sa_handler = ignore_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    for (const CutCase& c : {
             CutCase{"Delay_Ms(20, 0)", [] { Delay_Ms(20, 0); }, 20000ms},
             CutCase{"Delay_us(900000)", [] { Delay_us(900000); }, 900ms},
         }) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            c.sleep();
            done = true;
        });
        // Keep signalling until the sleep is over: the first signal inside the sleep
        // must end it; a sleep that resumed would outlast the deadline.
        const auto start = Clock::now();
        std::this_thread::sleep_for(20ms);
        poll_until([&] { return done || pthread_kill(t.native_handle(), SIGUSR1) != 0; }, c.full);
        t.join();
        EXPECT_LT(Clock::now() - start, c.full * 2 / 3) << c.what;
    }
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
