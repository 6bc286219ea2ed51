// The sim trace leaving out repeated output writes: of each run of identical writes to an
// output the first and the last stay, in time order; by default every write stays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/gpio.h"
#include "platform/sim.h"
#include "support/tempdir.h"
#include "support/trace.h"

namespace {

// Two runs on pin 5 around a change of pin 21, then pin 5 changes, then a non-pin op.
void writes()
{
    for (int i = 0; i < 5; ++i)
        digitalWrite(5, 0);
    pwmWrite(21, 65);
    for (int i = 0; i < 3; ++i) {
        digitalWrite(5, 0);
        pwmWrite(21, 65);
    }
    softPwmWrite(27, 70);
    softPwmWrite(27, 70);
    digitalWrite(5, 1);
    pwmWrite(21, 65);
    (void)digitalRead(5);
}

std::vector<std::string> traced(bool ends_only, std::vector<double>* times = nullptr)
{
    TempDir dir;
    platform::SimOptions o;
    o.trace_path = dir.file("trace.jsonl");
    o.trace_repeat_ends = ends_only;
    EXPECT_EQ(platform::select_backend(platform::Backend::Sim, o), 0);
    writes();
    sim::reset();  // ends the trace: a held repeat goes to the file it belongs to
    std::vector<std::string> out;
    for (const TraceEvent& e : read_trace(o.trace_path)) {
        out.push_back(trace_compact(e));
        if (times)
            times->push_back(e.t);
    }
    return out;
}

TEST(TraceRepeats, EndsKeepsTheFirstAndTheLastOfEachRunInTimeOrder)
{
    std::vector<double> t;
    EXPECT_EQ(traced(true, &t), (std::vector<std::string>{
                                    "digitalWrite(5,0)",  // the first of the run
                                    "digitalWrite(5,0)",  // its last, before the next line written
                                    "pwmWrite(21,65)",
                                    "digitalWrite(5,0)",  // the second stretch of the run: its last
                                    "pwmWrite(21,65)",
                                    "softPwmWrite(27,70)",
                                    "softPwmWrite(27,70)",
                                    "digitalWrite(5,1)",
                                    "pwmWrite(21,65)",  // the last repeat, before the read
                                    "digitalRead(5,1)",
                                }));
    for (size_t i = 1; i < t.size(); ++i)
        EXPECT_LE(t[i - 1], t[i]) << "line " << i;
}

// Repeats held on several outputs at once go out in the order they came, whatever the
// outputs; one still held when the trace ends goes to its file.
TEST(TraceRepeats, HeldRepeatsKeepTheirOrderAndReachTheFileAtTheEnd)
{
    TempDir dir;
    platform::SimOptions o;
    o.trace_path = dir.file("trace.jsonl");
    o.trace_repeat_ends = true;
    ASSERT_EQ(platform::select_backend(platform::Backend::Sim, o), 0);
    pwmWrite(21, 65);
    softPwmWrite(27, 70);
    digitalWrite(5, 0);
    for (int i = 0; i < 2; ++i) {
        softPwmWrite(27, 70);
        pwmWrite(21, 65);
        digitalWrite(5, 0);
    }
    pinMode(6, 1);
    pwmWrite(21, 65);
    sim::reset();
    EXPECT_EQ(
        trace_compact(read_trace(o.trace_path)),
        (std::vector<std::string>{"pwmWrite(21,65)", "softPwmWrite(27,70)", "digitalWrite(5,0)", "softPwmWrite(27,70)",
                                  "pwmWrite(21,65)", "digitalWrite(5,0)", "pinMode(6,1)", "pwmWrite(21,65)"}));
}

TEST(TraceRepeats, AllIsTheDefaultAndKeepsEveryWrite)
{
    EXPECT_EQ(traced(false).size(), 17u);
    EXPECT_FALSE(platform::SimOptions{}.trace_repeat_ends);
}

}  // namespace
