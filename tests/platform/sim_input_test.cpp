// The sim board's test inputs: a pin driven over time, and commands run for real.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/command.h"
#include "platform/gpio.h"
#include "platform/sim.h"
#include "support/poll.h"
#include "support/tempdir.h"
#include "support/trace.h"

namespace {

using namespace std::chrono_literals;

// Each test gets a fresh simulator that traces into its own temporary folder. TearDown switches
// real commands off again, so a test that enabled them does not leave them on for the next.
class SimInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::SimOptions o;
        o.trace_path = dir.file("trace.jsonl");
        sim::reset(o);
    }
    void TearDown() override
    {
        sim::run_commands(false);
        sim::reset();
    }
    TempDir dir;
};

TEST_F(SimInput, DrivenPinFollowsItsStepsThenHoldsTheLast)
{
    const double before = trace_now();
    // Durations are in microseconds: 1 for 50 ms, 0 for 50 ms, then 1, which is held after its own
    // 1 µs has passed.
    sim::drive_input(6, {{1, 50000}, {0, 50000}, {1, 1}});
    const double after = trace_now();
    EXPECT_EQ(digitalRead(6), 1);
    ASSERT_TRUE(poll_until([] { return digitalRead(6) == 0; }, 2s, 1ms));
    ASSERT_TRUE(poll_until([] { return digitalRead(6) == 1; }, 2s, 1ms));
    EXPECT_EQ(digitalRead(6), 1);
    // The waveform began between before and after; each read is stamped just after it.
    for (const TraceEvent& e : read_trace(dir.file("trace.jsonl"))) {
        if (*e.value == 0) {
            EXPECT_GE(e.t - before, 0.050);
        } else if (e.t - after > 0.060) {
            EXPECT_GE(e.t - before, 0.100);
        }
    }
}

TEST_F(SimInput, SetInputAndResetEndTheWaveform)
{
    sim::drive_input(6, {{1, 1}});
    sim::set_input(6, 0);
    EXPECT_EQ(digitalRead(6), 0);
    sim::drive_input(7, {{1, 1}});
    sim::reset();
    EXPECT_EQ(digitalRead(7), 0);
}

TEST_F(SimInput, CommandsRunForRealOnlyWhenAsked)
{
    const std::string marker = dir.file("ran");
    EXPECT_EQ(platform::run_shell(("touch " + marker).c_str()), 0);
    EXPECT_FALSE(dir.exists("ran"));
    sim::run_commands(true);
    // The shell receives marker as $0. The result is a raw wait status, so exit code 3 arrives as
    // 3 << 8. This real run adds no trace line, unlike the simulated touch above.
    EXPECT_EQ(platform::run_argv({"/bin/sh", "-c", "touch \"$0\"; exit 3", marker}) >> 8, 3);
    EXPECT_TRUE(dir.exists("ran"));
    EXPECT_EQ(trace_compact(read_trace(dir.file("trace.jsonl"))),
              (std::vector<std::string>{"shell(touch " + marker + ")"}));
}

}  // namespace
