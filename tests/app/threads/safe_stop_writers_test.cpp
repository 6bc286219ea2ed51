// The safe stop and the writers that do not come from a command: a write in flight when
// the signal arrives lands before the stop's rest, and nothing is written after it.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "actuation/gpio_pwm_tank0202.h"
#include "actuation/pthrpoll.h"
#include "app/signal_stop.h"
#include "app/thread_main.h"
#include "app_fixture.h"
#include "child_report.h"
#include "cloud/request.h"
#include "platform/sim.h"
#include "sensors/warm.h"
#include "support/poll.h"

using namespace std::chrono_literals;

namespace {

using Calls = std::vector<std::string>;

Calls low(std::initializer_list<int> pins)
{
    Calls c;
    for (int p : pins)
        c.push_back("digitalWrite(" + std::to_string(p) + ",0)");
    return c;
}

Calls operator+(Calls a, const Calls& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Writer {
    const char* name;
    int model;  // index
    // The write the writer is held at: op, pin, value.
    const char* op;
    int pin;
    int value;
    void (*start)();  // sets the writer off on its own thread
    Calls rest;  // the model's stop, as the trace shows it
};

void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

// The recoil task on the tank's own one-worker pool, 30 ms after the shot: right track
// backward (68).
void recoil_task()
{
    device_delay_count = 30;
    thread_pool_t* pool = thread_pool_init(1, 1);
    int argument = 1;
    thread_pool_add_task(pool, tank_shot_back_stop_task_function, &argument);
}

// The battery alarm on the telemetry thread: the machine idle, the battery below both
// thresholds.
void battery_alarm()
{
    for (int i = 0; i < 5; ++i)
        watchdog_tick();
    warn_voltage_value = 11.0;
    err_voltage_value = 10.5;
    std::thread([] { alarm_control(10.0f); }).detach();
}

const Calls kTankRest =
    low({5, 6, 7, 16, 20, 22, 23, 24, 26}) + Calls{"softPwmWrite(27,0)", "pwmWrite(21,75)", "pwmWrite(2,75)"};
const Calls kCarRest = Calls{"pwmWrite(21,75)", "pwmWrite(2,75)"} + low({5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27});

class SafeStopWriters : public AppTest, public ::testing::WithParamInterface<Writer> {};

// In a child, since the stop ends the process: the writer is held inside its write, the
// child takes SIGTERM and reports whether the stop wrote while the write was in flight,
// then lets the write go; the stop must follow and end the child with status 0.
TEST_P(SafeStopWriters, AWriteInFlightLandsBeforeTheRestAndNothingAfterIt)
{
    const Writer& w = GetParam();
    set_up_model(w.model);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const size_t mark = trace().size();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(report[0]);
        if (signal_stop_start() != 0)
            _exit(10);
        sim::WriteHold hold(w.op, w.pin, w.value);
        w.start();
        if (!hold.wait_held(5s))
            _exit(12);
        const size_t held_at = trace().size();
        raise(SIGTERM);
        // The stop must wait for the write in flight: nothing of it may show meanwhile.
        const bool wrote = poll_until([&] { return trace().size() > held_at; }, 200ms);
        const char c = wrote ? 'w' : 'q';
        [[maybe_unused]] ssize_t n = write(report[1], &c, 1);
        hold.release();
        std::this_thread::sleep_for(5s);  // the stop thread ends the process before this
        _exit(11);
    }
    close(report[1]);
    const ChildEnd end = end_of_child(report[0], child);
    const char held = end.report;
    const bool ended = end.ended;
    const int status = end.status;
    EXPECT_EQ(held, 'q') << "'w': the stop wrote while a write was in flight; 0: the child ended first";
    ASSERT_TRUE(ended) << "the stop did not end the child once the write was let go";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const Calls writes =
        trace_compact(trace_ops(trace_since(trace(), mark), {"digitalWrite", "pwmWrite", "softPwmWrite"}));
    const std::string in_flight = std::string(w.op) + "(" + std::to_string(w.pin) + "," + std::to_string(w.value) + ")";
    ASSERT_GE(writes.size(), w.rest.size());
    // The stop's rest comes last: nothing after it.
    EXPECT_EQ(Calls(writes.end() - static_cast<long>(w.rest.size()), writes.end()), w.rest);
    const Calls before(writes.begin(), writes.end() - static_cast<long>(w.rest.size()));
    EXPECT_NE(std::find(before.begin(), before.end(), in_flight), before.end())
        << "the write in flight did not land before the rest";
    EXPECT_TRUE(root.logged("收到信号 SIGTERM，输出已停止，程序退出"));
}

INSTANTIATE_TEST_SUITE_P(Writers, SafeStopWriters,
                         ::testing::Values(Writer{"RecoilTask", 4, "pwmWrite", 2, 68, recoil_task, kTankRest},
                                           Writer{"BatteryAlarm", 1, "digitalWrite", 20, 1, battery_alarm, kCarRest}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
