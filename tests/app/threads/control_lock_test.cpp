// The watchdog's stop and a command's outputs do not interleave, and the millisecond
// counter thread saturates.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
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

// The one millisecond counter thread of this process (it never ends), and its task id.
pid_t delay_count_thread()
{
    static std::atomic<pid_t> tid{0};
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            delay_count(nullptr);
        }).detach();
    });
    EXPECT_TRUE(poll_until([] { return tid.load() != 0; }, 5s, 1ms));
    return tid.load();
}

// How often the thread has gone to sleep and woken again.
long wakeups(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    ADD_FAILURE() << "no voluntary_ctxt_switches for task " << tid;
    return -1;
}

TEST(DelayCountThread, SaturatesAtTenThousandAndCountsAgainAfterAReset)
{
    device_delay_count = 9950;
    delay_count_thread();

    ASSERT_TRUE(poll_until([] { return device_delay_count.load() == 10000; }, 5s, 1ms));
    std::this_thread::sleep_for(20ms);  // twenty more ticks
    EXPECT_EQ(device_delay_count.load(), 10000);

    device_delay_count = 0;
    ASSERT_TRUE(poll_until([] { return device_delay_count.load() >= 10; }, 5s, 1ms));
    EXPECT_LT(device_delay_count.load(), 10000);
}

TEST(DelayCountThread, SleepsWhileHeldAndWakesOnAReset)
{
    const pid_t tid = delay_count_thread();
    device_delay_count = 10000;
    std::this_thread::sleep_for(20ms);  // a tick in progress ends

    const long before = wakeups(tid);
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(wakeups(tid) - before, 2) << "counting every millisecond would wake it about 200 times";
    EXPECT_EQ(device_delay_count.load(), 10000);

    // Counted from 1 again: never more than the milliseconds since the reset.
    const auto reset = std::chrono::steady_clock::now();
    device_delay_count = 0;
    ASSERT_TRUE(poll_until([] { return device_delay_count.load() >= 5; }, 5s, 1ms));
    const int32_t count = device_delay_count.load();
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - reset).count();
    EXPECT_GE(count, 5);
    EXPECT_LE(count, elapsed_ms + 1);
}

}  // namespace
