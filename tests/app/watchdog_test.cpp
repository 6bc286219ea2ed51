// The watchdog's tick, its deadlines, and the millisecond counter's tick, one at a time.
#include "app/thread_main.h"
#include "app_fixture.h"
#include "support/control_api.h"

namespace {

using Watchdog = AppTest;

// After each tick: the counter, and whether that tick ran the stop.
struct Tick {
    int32_t counter;
    bool stopped;
};

void expect_ticks(AppTest& t, const std::vector<Tick>& ticks, bool model)
{
    for (size_t i = 0; i < ticks.size(); ++i) {
        size_t mark = read_trace(t.root.file("trace.jsonl")).size();
        watchdog_tick();
        EXPECT_EQ(control_api::ticks(), ticks[i].counter) << "tick " << i + 1;
        if (model) {
            EXPECT_EQ(t.stops_since(mark), ticks[i].stopped ? 1 : 0) << "tick " << i + 1;
        } else {
            EXPECT_TRUE(trace_since(read_trace(t.root.file("trace.jsonl")), mark).empty()) << "tick " << i + 1;
        }
    }
}

const std::vector<Tick> kFromCommand = {{1, false}, {2, false}, {3, false}, {4, false},
                                        {6, true},  {6, true},  {6, true}};

TEST_F(Watchdog, StopsOnTheFifthTickThenEveryTickUntilACommand)
{
    set_up_model(1);
    expect_ticks(*this, kFromCommand, true);
    control_api::set_ticks(0);  // a control command
    expect_ticks(*this, kFromCommand, true);
}

TEST_F(Watchdog, StopWritesTheRestState)
{
    set_up_model(1);
    control_api::set_ticks(4);
    size_t mark = trace().size();
    watchdog_tick();
    EXPECT_EQ(
        trace_compact(trace_since(trace(), mark)),
        (std::vector<std::string>{"pwmWrite(21,75)", "pwmWrite(2,75)", "digitalWrite(5,0)", "digitalWrite(6,0)",
                                  "digitalWrite(7,0)", "digitalWrite(10,0)", "digitalWrite(16,0)", "digitalWrite(20,0)",
                                  "digitalWrite(22,0)", "digitalWrite(23,0)", "digitalWrite(24,0)",
                                  "digitalWrite(25,0)", "digitalWrite(26,0)", "digitalWrite(27,0)"}));
}

TEST_F(Watchdog, ModelZeroHoldsTheCounterAndCallsNoStop) { expect_ticks(*this, kFromCommand, false); }

TEST(DelayCountTick, CountsAndHoldsAtTenThousand)
{
    struct Case {
        int32_t before, after;
    };
    for (Case c : {Case{0, 1}, Case{1, 2}, Case{9998, 9999}, Case{9999, 10000}, Case{10000, 10000}}) {
        device_delay_count = c.before;
        delay_count_tick();
        EXPECT_EQ(device_delay_count.load(), c.after) << "from " << c.before;
    }
}

// Deadlines 100 ms apart whatever the lateness of each wake-up; after a whole period
// missed, 100 ms from the wake-up (missed ticks are not made up back to back).
TEST(WatchdogDeadline, OnePeriodAfterTheLastUnlessThatHasPassed)
{
    constexpr long ms = 1'000'000;
    struct Case {
        const char* name;
        timespec last, now, next;
    } cases[] = {
        {"on time", {5, 0}, {5, 1 * ms}, {5, 100 * ms}},
        {"late, the next deadline still ahead", {5, 0}, {5, 99 * ms + 999'999}, {5, 100 * ms}},
        {"into the next second", {5, 950 * ms}, {5, 951 * ms}, {6, 50 * ms}},
        {"the next deadline reached", {5, 0}, {5, 100 * ms}, {5, 200 * ms}},
        {"a whole period missed", {5, 0}, {5, 130 * ms}, {5, 230 * ms}},
        {"stopped for seconds", {5, 0}, {7, 960 * ms}, {8, 60 * ms}},
    };
    for (const Case& c : cases) {
        const timespec got = watchdog_next_deadline(c.last, c.now);
        EXPECT_EQ(got.tv_sec, c.next.tv_sec) << c.name;
        EXPECT_EQ(got.tv_nsec, c.next.tv_nsec) << c.name;
    }
}

}  // namespace
