// The watchdog's tick and the millisecond counter's tick, one at a time.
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

// Takes a fresh mark before each tick, so a stop is charged to the tick that ran it. With `model`
// false the trace must stay empty and the `stopped` flags are not looked at.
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

// The fifth tick runs the stop and leaves 6, not 5; the two after it run the stop again and still
// leave 6.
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
    // Compared as a whole, order included: both PWM pins go to 75 first, then twelve pins go low
    // in ascending order.
    EXPECT_EQ(
        trace_compact(trace_since(trace(), mark)),
        (std::vector<std::string>{"pwmWrite(21,75)", "pwmWrite(2,75)", "digitalWrite(5,0)", "digitalWrite(6,0)",
                                  "digitalWrite(7,0)", "digitalWrite(10,0)", "digitalWrite(16,0)", "digitalWrite(20,0)",
                                  "digitalWrite(22,0)", "digitalWrite(23,0)", "digitalWrite(24,0)",
                                  "digitalWrite(25,0)", "digitalWrite(26,0)", "digitalWrite(27,0)"}));
}

// With no set_up_model() call the counter takes the same steps up to 6, but no tick may write
// anything to the trace.
TEST_F(Watchdog, ModelZeroHoldsTheCounterAndCallsNoStop) { expect_ticks(*this, kFromCommand, false); }

TEST(DelayCountTick, CountsAndHoldsAtTenThousand)
{
    struct Case {
        int32_t before, after;
    };
    // From 9999 the tick takes the last step to 10000, and from 10000 it changes nothing.
    for (Case c : {Case{0, 1}, Case{1, 2}, Case{9998, 9999}, Case{9999, 10000}, Case{10000, 10000}}) {
        device_delay_count = c.before;
        delay_count_tick();
        EXPECT_EQ(device_delay_count.load(), c.after) << "from " << c.before;
    }
}

}  // namespace
