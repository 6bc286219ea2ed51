// The watchdog's stop and a command's outputs do not interleave, and the millisecond
// counter thread saturates.
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "app/thread_main.h"
#include "app_fixture.h"
#include "common/control.h"
#include "platform/gpio.h"
#include "support/poll.h"

using namespace std::chrono_literals;

namespace {

TEST_F(AppTest, WatchdogWaitsForACommandInProgress)
{
    set_up_model(1);
    gPwmCount = 4;  // the next tick is the fifth
    size_t mark = trace().size();

    std::unique_lock<std::mutex> command(gControlMutex);  // a command between reset and drive
    auto tick = std::async(std::launch::async, watchdog_tick);
    EXPECT_EQ(tick.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(gPwmCount.load(), 4) << "the tick must not count inside a command";
    EXPECT_EQ(stops_since(mark), 0);
    gPwmCount = 0;  // the command's reset, then its drive
    pwmWrite(21, 90);
    command.unlock();

    ASSERT_EQ(tick.wait_for(5s), std::future_status::ready);
    // The command's reset is seen: its output stays, the counter starts over.
    EXPECT_EQ(gPwmCount.load(), 1);
    EXPECT_EQ(stops_since(mark), 0);
    EXPECT_EQ(sim::pin(21).pwm_value, 90);
}

TEST(DelayCountThread, SaturatesAtTenThousandAndCountsAgainAfterAReset)
{
    device_delay_count = 9950;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, delay_count, nullptr), 0);
    pthread_detach(t);  // it never ends; the process ends it

    ASSERT_TRUE(poll_until([] { return device_delay_count.load() == 10000; }, 5s, 1ms));
    std::this_thread::sleep_for(20ms);  // twenty more ticks
    EXPECT_EQ(device_delay_count.load(), 10000);

    device_delay_count = 0;
    ASSERT_TRUE(poll_until([] { return device_delay_count.load() >= 10; }, 5s, 1ms));
    EXPECT_LT(device_delay_count.load(), 10000);
}

}  // namespace
