// The trace from many threads at once: every line whole, none lost, each thread's calls
// in the order it made them.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "platform/command.h"
#include "platform/gpio.h"
#include "platform/sim.h"
#include "support/tempdir.h"
#include "support/trace.h"

namespace {

TEST(SimTraceThreads, EightWritersLoseAndTearNothing)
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
            for (int i = 0; i < kCalls; ++i) {
                pwmWrite(id, i);
                if (i % 50 == 0)
                    platform::run_shell(("echo \"thread " + std::to_string(id) + "\" \\ 进程").c_str());
            }
        });
    for (auto& t : threads)
        t.join();
    sim::reset();

    auto ev = read_trace(o.trace_path);  // throws on a torn line
    ASSERT_EQ(trace_ops(ev, "pwmWrite").size(), size_t{kThreads * kCalls});
    auto shells = trace_ops(ev, "shell");
    ASSERT_EQ(shells.size(), size_t{kThreads * (kCalls / 50)});
    std::map<int, int> next;  // per thread: the value it must write next
    for (const TraceEvent& e : trace_ops(ev, "pwmWrite")) {
        ASSERT_TRUE(e.pin && e.value);
        EXPECT_EQ(*e.value, next[*e.pin]++) << "pin " << *e.pin;
    }
    for (const TraceEvent& e : shells)
        EXPECT_EQ(e.command.substr(0, 13), "echo \"thread ") << e.line;
    for (size_t i = 1; i < ev.size(); ++i)
        ASSERT_LE(ev[i - 1].t, ev[i].t) << "line " << i;
    for (int id = 0; id < kThreads; ++id)
        EXPECT_EQ(next[id], kCalls);
}

}  // namespace
