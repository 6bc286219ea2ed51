// The watchdog's stop, a command's outputs and the signal stop do not interleave, and
// the millisecond counter thread saturates.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "app/signal_stop.h"
#include "app/thread_main.h"
#include "app_fixture.h"
#include "child_report.h"
#include "common/protocol.h"
#include "mqtt/mqtt.h"
#include "platform/gpio.h"
#include "support/control_api.h"
#include "support/poll.h"

using namespace std::chrono_literals;

namespace {

TEST_F(AppTest, WatchdogWaitsForACommandInProgress)
{
    set_up_model(1);
    control_api::set_ticks(4);  // the next tick is the fifth
    size_t mark = trace().size();

    std::unique_lock<std::mutex> command = control_api::hold_lock();  // a command between reset and drive
    auto tick = std::async(std::launch::async, watchdog_tick);
    EXPECT_EQ(tick.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(control_api::ticks(), 4) << "the tick must not count inside a command";
    EXPECT_EQ(stops_since(mark), 0);
    control_api::set_ticks(0);  // the command's reset, then its drive
    pwmWrite(21, 90);
    command.unlock();

    ASSERT_EQ(tick.wait_for(5s), std::future_status::ready);
    // The command's reset is seen: its output stays, the counter starts over.
    EXPECT_EQ(control_api::ticks(), 1);
    EXPECT_EQ(stops_since(mark), 0);
    EXPECT_EQ(sim::pin(21).pwm_value, 90);
}

// A drive or pin command waits for the lock the watchdog and the signal stop hold, so
// that none of its writes lands inside their stop.
struct LockedCommand {
    const char* name;
    std::string payload;
    const char* write;  // what the command writes once the lock is free
};

void PrintTo(const LockedCommand& c, std::ostream* os) { *os << c.name; }

class CommandLock : public AppTest, public ::testing::WithParamInterface<LockedCommand> {};

TEST_P(CommandLock, NothingIsWrittenWhileTheLockIsHeld)
{
    set_up_model(1);
    const size_t mark = trace().size();
    const std::string payload = GetParam().payload;
    auto writes = [&] {
        return trace_compact(trace_ops(trace_since(trace(), mark), {"digitalWrite", "pwmWrite", "softPwmWrite"}));
    };

    std::unique_lock<std::mutex> held = control_api::hold_lock();
    auto delivered = std::async(std::launch::async, [&] {
        mosquitto_message m{};
        m.payload = const_cast<char*>(payload.data());
        m.payloadlen = static_cast<int>(payload.size());
        on_message(nullptr, nullptr, &m);
    });
    EXPECT_EQ(delivered.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(writes(), std::vector<std::string>{});
    held.unlock();

    ASSERT_EQ(delivered.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(writes(), std::vector<std::string>{GetParam().write});
}

// Once the signal stop has brought the outputs to rest, it lets the lock go for the network
// loop: neither a command that then gets it nor the watchdog writes an output again.
TEST_P(CommandLock, NothingIsWrittenOnceTheOutputsAreStopped)
{
    set_up_model(1);
    control_api::set_stopped(true);
    const size_t mark = trace().size();
    const std::string payload = GetParam().payload;
    mosquitto_message m{};
    m.payload = const_cast<char*>(payload.data());
    m.payloadlen = static_cast<int>(payload.size());
    on_message(nullptr, nullptr, &m);
    for (int i = 0; i < 6; ++i)
        watchdog_tick();  // past the count at which it stops
    EXPECT_EQ(trace_compact(trace_ops(trace_since(trace(), mark), {"digitalWrite", "pwmWrite", "softPwmWrite"})),
              std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandLock,
                         ::testing::Values(LockedCommand{"Drive", protocol::drive_command(1, 60), "pwmWrite(21,70)"},
                                           LockedCommand{"Pin", protocol::pin_command(26, 1), "digitalWrite(26,1)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The signal stop ends the process, so it runs in a child: the child holds the lock as a
// command would, takes SIGTERM, reports whether the stop wrote anything while held, then
// lets go; the stop must follow and end the child with status 0.
TEST_F(AppTest, SignalStopWaitsForACommandInProgress)
{
    set_up_model(1);
    const size_t mark = trace().size();
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(report[0]);
        std::unique_lock<std::mutex> command = control_api::hold_lock();
        if (signal_stop_start() != 0)
            _exit(10);
        raise(SIGTERM);
        std::this_thread::sleep_for(100ms);
        const char held = stops_since(mark) == 0 ? 'q' : 'w';
        [[maybe_unused]] ssize_t n = write(report[1], &held, 1);
        command.unlock();
        std::this_thread::sleep_for(5s);  // the stop thread ends the process before this
        _exit(11);
    }
    close(report[1]);
    const ChildEnd end = end_of_child(report[0], child);
    const char held = end.report;
    const bool ended = end.ended;
    const int status = end.status;
    EXPECT_EQ(held, 'q') << "'w': the stop wrote while the lock was held; 0: the child ended first";
    ASSERT_TRUE(ended) << "the stop did not end the child once the lock was free";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(stops_since(mark), 1);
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
