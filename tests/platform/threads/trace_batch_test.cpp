// Batches of the sim trace: a batch's lines reach the file together at its end, a line of
// another thread writes what waits before it, and the file stays in the order of the calls.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "platform/gpio.h"
#include "platform/sim.h"
#include "platform/trace_batch.h"
#include "support/tempdir.h"
#include "support/trace.h"

namespace {

class TraceBatchTest : public testing::Test {
protected:
    void SetUp() override
    {
        o.trace_path = dir.file("trace.jsonl");
        ASSERT_EQ(platform::select_backend(platform::Backend::Sim, o), 0);
    }
    void TearDown() override { sim::reset(); }
    std::vector<std::string> in_file()
    {
        std::vector<std::string> out;
        for (const TraceEvent& e : read_trace(o.trace_path))
            out.push_back(trace_compact(e));
        return out;
    }
    // Runs f on a thread of its own and waits for it.
    template <class F>
    static void on_other_thread(F f)
    {
        std::thread(f).join();
    }

    TempDir dir;
    platform::SimOptions o;
};

using Lines = std::vector<std::string>;

TEST_F(TraceBatchTest, LinesWaitForTheEndOfTheOutermostBatch)
{
    {
        platform::TraceBatch outer;
        pwmWrite(21, 60);
        {
            platform::TraceBatch inner;
            digitalWrite(5, 1);
        }
        EXPECT_EQ(in_file(), Lines{}) << "the inner end wrote";
        softPwmWrite(27, 70);
        EXPECT_EQ(in_file(), Lines{});
    }
    EXPECT_EQ(in_file(), (Lines{"pwmWrite(21,60)", "digitalWrite(5,1)", "softPwmWrite(27,70)"}));
    pwmWrite(21, 0);  // outside a batch: at once
    EXPECT_EQ(in_file().size(), 4u);
}

TEST_F(TraceBatchTest, AnotherThreadsLinesKeepTheOrderOfTheCalls)
{
    platform::TraceBatch mine;
    pwmWrite(1, 10);
    // A thread that does not batch writes the waiting line first, then its own.
    on_other_thread([] { pwmWrite(2, 20); });
    EXPECT_EQ(in_file(), (Lines{"pwmWrite(1,10)", "pwmWrite(2,20)"}));
    pwmWrite(1, 11);
    // A batching thread's lines join the same queue; its end writes everything so far.
    std::thread other([] {
        platform::TraceBatch theirs;
        pwmWrite(3, 30);
    });
    other.join();
    EXPECT_EQ(in_file(), (Lines{"pwmWrite(1,10)", "pwmWrite(2,20)", "pwmWrite(1,11)", "pwmWrite(3,30)"}));
    pwmWrite(1, 12);
    EXPECT_EQ(in_file().size(), 4u);
}

TEST_F(TraceBatchTest, ALongBatchWritesBeforeItEnds)
{
    platform::TraceBatch batch;
    int n = 0;
    while (in_file().empty() && n < 2000)
        pwmWrite(21, n++ % 100);
    // About 16 KiB of lines of some 50 bytes each.
    EXPECT_GT(n, 200);
    EXPECT_LT(n, 1000);
}

TEST_F(TraceBatchTest, AResetDuringABatchLeavesItsLinesInTheOldFile)
{
    platform::TraceBatch batch;
    pwmWrite(21, 60);
    const std::string old_path = o.trace_path;
    o.trace_path = dir.file("next.jsonl");
    sim::reset(o);
    pwmWrite(21, 61);
    EXPECT_EQ(read_trace(old_path).size(), 1u);
    EXPECT_EQ(in_file(), Lines{});
}

// Eight threads, each in batches of ten calls: every line whole, none lost, each
// thread's calls in order, times never going back.
TEST(SimTraceBatchThreads, EightBatchingWritersKeepOrder)
{
    constexpr int kThreads = 8;
    constexpr int kCalls = 400;
    TempDir dir;
    platform::SimOptions o;
    o.trace_path = dir.file("trace.jsonl");
    ASSERT_EQ(platform::select_backend(platform::Backend::Sim, o), 0);
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id)
        threads.emplace_back([id] {
            for (int i = 0; i < kCalls; i += 10) {
                platform::TraceBatch batch;
                for (int k = i; k < i + 10; ++k)
                    pwmWrite(id, k);
            }
        });
    for (auto& t : threads)
        t.join();
    sim::reset();
    auto ev = read_trace(o.trace_path);
    ASSERT_EQ(ev.size(), size_t{kThreads * kCalls});
    std::vector<int> next(kThreads, 0);
    for (size_t i = 0; i < ev.size(); ++i) {
        ASSERT_TRUE(ev[i].pin && ev[i].value);
        EXPECT_EQ(*ev[i].value, next[size_t(*ev[i].pin)]++) << "pin " << *ev[i].pin;
        if (i > 0) {
            ASSERT_LE(ev[i - 1].t, ev[i].t) << "line " << i;
        }
    }
}

}  // namespace
