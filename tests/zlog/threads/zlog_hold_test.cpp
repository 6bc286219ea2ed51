// Held lines (zlog_thread_hold … zlog_thread_release): they wait for the release, one
// write, yet the file keeps the order of the calls, whichever thread makes them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zlog/zlog_fixture.h"

namespace {

// Runs the engine on one rule whose lines hold nothing but the message, so the file can be
// compared with the messages in the order they were written. The parameterised cases replay steps
// on the test's own thread and check the file after each one. Peer lets two threads hold at the
// same time in a fixed order, and the last test lets four threads race and then reads their
// numbers back. Holds belong to the thread that makes them, so a release must run on the same
// thread as its hold.
class ZlogHold : public ZlogTest {
protected:
    void SetUp() override
    {
        ZlogTest::SetUp();
        // With "%m%n" there is no time stamp or level in a line, so expected texts can be written
        // out in full.
        dir.write("zlog.conf", "[formats]\nf = \"%m%n\"\n[rules]\nt.* \"" + dir.file("log.log") + "\"; f\n");
        ASSERT_EQ(zlog_init(dir.file("zlog.conf").c_str()), 0);
        t = zlog_get_category("t");
        // A fatal failure in SetUp keeps googletest from running the test body, so the tests use t
        // unchecked.
        ASSERT_NE(t, nullptr);
    }
    void log(const std::string& text, int level = ZLOG_LEVEL_DEBUG)
    {
        // 5 and 2 are the lengths of "f.cpp" and "fn". Passing the text through "%s" keeps a
        // percent sign in it literal.
        zlog(t, "f.cpp", 5, "fn", 2, 1, level, "%s", text.c_str());
    }
    std::string file() const { return dir.read("log.log"); }

    zlog_category_t* t = nullptr;
};

// One step of a case: what this thread does, then what the file must hold.
struct Step {
    enum What { Hold, Release, Flush, Debug, Warn, Error, OtherThread, Big, Fini } what;
    // Read by Debug, Warn, Error and OtherThread only; Big logs a long line of its own.
    const char* text;
    // The whole content of the file after the step, not just what it added, with the long line
    // shortened to "<big>".
    const char* file;
};

struct HoldCase {
    const char* name;
    std::vector<Step> steps;
};

// googletest finds this by argument-dependent lookup, so it must stay in HoldCase's namespace;
// failures then show the case's name.
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class ZlogHoldCases : public ZlogHold, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(ZlogHoldCases, FileAfterEachStep)
{
    const std::string big(5000, 'x');  // past the bytes a thread may hold
    int n = 0;
    for (const Step& s : GetParam().steps) {
        switch (s.what) {
        case Step::Hold: zlog_thread_hold(); break;
        case Step::Release: zlog_thread_release(); break;
        case Step::Flush: zlog_thread_flush(); break;
        case Step::Debug: log(s.text); break;
        case Step::Warn: log(s.text, ZLOG_LEVEL_WARN); break;
        case Step::Error: log(s.text, ZLOG_LEVEL_ERROR); break;
        // The new thread holds nothing, so its line goes out at once, and the earlier held lines
        // must go before it. The join makes sure the call is over before the file is read.
        case Step::OtherThread: std::thread([&] { log(s.text); }).join(); break;
        case Step::Big: log(big); break;
        case Step::Fini: zlog_fini(); break;
        }
        std::string text = file();
        // The second condition serves steps after Big, such as the Release that ends its case: the
        // long line is still in the file and has to be shortened again.
        if (s.what == Step::Big || text.find(big) != std::string::npos) {
            const size_t at = text.find(big);
            // Stops the case here, as replace() would throw on npos.
            ASSERT_NE(at, std::string::npos) << "step " << n << ": the long line is held";
            text.replace(at, big.size(), "<big>");
        }
        // Not fatal, so that the remaining steps and the releases at the end still run.
        EXPECT_EQ(text, s.file) << "after step " << n;
        ++n;
    }
    // The number of steps is at least the number of holds, so this ends them all. Most of these
    // releases have no hold to match and must do nothing: the Fini case has one hold and gets
    // three. A hold left over would carry into the next case on this thread.
    while (n-- > 0)  // whatever the case left held
        zlog_thread_release();
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZlogHoldCases,
    ::testing::Values(HoldCase{"WaitForTheRelease",
                               {{Step::Debug, "a0", "a0\n"},
                                {Step::Hold, "", "a0\n"},
                                {Step::Debug, "a1", "a0\n"},
                                {Step::Debug, "a2", "a0\n"},
                                {Step::Release, "", "a0\na1\na2\n"},
                                {Step::Debug, "a3", "a0\na1\na2\na3\n"}}},
                      HoldCase{"AnotherThreadWritesThemFirst",
                               {{Step::Hold, "", ""},
                                {Step::Debug, "a1", ""},
                                {Step::OtherThread, "b1", "a1\nb1\n"},
                                {Step::Debug, "a2", "a1\nb1\n"},
                                {Step::Release, "", "a1\nb1\na2\n"}}},
                      HoldCase{"AWarningWaitsWithThem",
                               {{Step::Hold, "", ""},
                                {Step::Debug, "a1", ""},
                                {Step::Warn, "w1", ""},
                                {Step::Debug, "a2", ""},
                                {Step::Release, "", "a1\nw1\na2\n"}}},
                      HoldCase{"AnErrorGoesOutAtOnceAfterThem",
                               {{Step::Hold, "", ""},
                                {Step::Debug, "a1", ""},
                                {Step::Error, "e1", "a1\ne1\n"},
                                {Step::Debug, "a2", "a1\ne1\n"},
                                {Step::Release, "", "a1\ne1\na2\n"}}},
                      HoldCase{"PastTheLimitTheyGoOut",
                               {{Step::Hold, "", ""},
                                {Step::Debug, "a1", ""},
                                {Step::Big, "", "a1\n<big>\n"},
                                {Step::Release, "", "a1\n<big>\n"}}},
                      HoldCase{"NestedHoldsEndAtTheOutermost",
                               {{Step::Hold, "", ""},
                                {Step::Hold, "", ""},
                                {Step::Debug, "a1", ""},
                                {Step::Release, "", ""},
                                {Step::Release, "", "a1\n"}}},
                      HoldCase{"FlushWritesAndKeepsHolding",
                               {{Step::Hold, "", ""},
                                {Step::Debug, "a1", ""},
                                {Step::Flush, "", "a1\n"},
                                {Step::Debug, "a2", "a1\n"},
                                {Step::Release, "", "a1\na2\n"}}},
                      HoldCase{"FiniWritesThem",
                               {{Step::Hold, "", ""}, {Step::Debug, "a1", ""}, {Step::Fini, "", "a1\n"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A thread of its own that runs each step handed to it and returns when it is done, so
// that one test can interleave two threads' holds step by step.
class Peer {
public:
    Peer() : thread_([this] { loop(); }) {}
    ~Peer()
    {
        // An empty function is the signal to end: run() swaps it for a step that sets done_, which
        // lets loop() return and the join succeed.
        run({});
        thread_.join();
    }
    // Returns once the step has finished, so the caller can check its effects right away. There is
    // one slot for a step, and a step must not call run() on its own Peer, as loop() holds the
    // mutex while it runs.
    void run(std::function<void()> step)
    {
        std::unique_lock lock(mu_);
        // Has to be read before the step is moved from.
        const bool last = !step;
        step_ = step ? std::move(step) : [this] { done_ = true; };
        pending_ = true;
        cv_.notify_all();
        // The last step is not waited for here; the destructor's join does that.
        if (!last)
            cv_.wait(lock, [&] { return !pending_; });
    }

private:
    void loop()
    {
        std::unique_lock lock(mu_);
        while (!done_) {
            // The wait lets go of the mutex so that run() can fill the slot; the predicate covers
            // a wake-up without a step and a step handed over before the thread got here.
            cv_.wait(lock, [&] { return pending_; });
            step_();
            pending_ = false;
            cv_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> step_;
    bool pending_ = false;
    bool done_ = false;
    // Declared last, so that the members loop() uses are constructed before the thread starts.
    std::thread thread_;
};

// Two threads hold at once, each logs, then they release in either order: at each
// release the releasing thread's lines are in the file, however the other one holds.
TEST_F(ZlogHold, TwoHoldersEachFindTheirLinesInTheFileAtTheirRelease)
{
    for (const bool peer_first : {false, true}) {
        SCOPED_TRACE(peer_first ? "the peer releases first" : "this thread releases first");
        // Both rounds share one file, so each has its own texts; otherwise the second could find
        // the first one's lines.
        const std::string a = peer_first ? "a2" : "a1", b = peer_first ? "b2" : "b1";
        Peer peer;
        zlog_thread_hold();
        log(a);
        peer.run([&] {
            zlog_thread_hold();
            log(b);
        });
        // Searches instead of comparing, since the other thread's line may be in the file too.
        const auto release_mine = [&] {
            zlog_thread_release();
            EXPECT_NE(file().find(a + "\n"), std::string::npos) << file();
        };
        const auto release_peers = [&] {
            peer.run([] { zlog_thread_release(); });
            EXPECT_NE(file().find(b + "\n"), std::string::npos) << file();
        };
        if (peer_first) {
            // The peer logged second but releases first, while this thread still holds its earlier
            // line.
            release_peers();
            release_mine();
        } else {
            release_mine();
            release_peers();
        }
    }
}

#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 300;
#else
// Gives 4 * 3000 * 3 = 36000 lines, whose numbers fit the six digits the check below relies on.
constexpr int kRounds = 3000;
#endif

// Four threads, each round held or not, some lines at error level. Every call takes the
// next number under one lock, so the file must hold 0, 1, 2 … in order, each line whole.
TEST_F(ZlogHold, FourThreadsKeepTheOrderOfTheCalls)
{
    std::mutex order;
    int next = 0;
    // Taking the number and logging under one lock makes the numbers the order of the calls. The
    // holds and releases stay outside it, so they race with other threads' lines.
    auto numbered = [&](int thread, int level) {
        std::lock_guard lock(order);
        zlog(t, "f.cpp", 5, "fn", 2, 1, level, "%06d thread %d %s", next++, thread,
             std::string(60, 'a' + thread).c_str());
    };
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            for (int round = 0; round < kRounds; ++round) {
                // Two rounds in three are held, shifted by thread: in round 0 threads 1 and 2 hold
                // while 0 and 3 do not.
                const bool held = (round + k) % 3 != 0;
                if (held)
                    zlog_thread_hold();
                for (int line = 0; line < 3; ++line)
                    numbered(k, (round + line) % 7 == 0 ? ZLOG_LEVEL_ERROR : ZLOG_LEVEL_DEBUG);
                if (held)
                    zlog_thread_release();
            }
        });
    for (std::thread& th : threads)
        th.join();
    zlog_fini();

    std::istringstream in(file());
    std::string line;
    int expected = 0;
    while (std::getline(in, line)) {
        int seq = -1, thread = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d thread %d ", &seq, &thread), 2) << line;
        // Equality catches a lost, a doubled and a swapped line alike.
        ASSERT_EQ(seq, expected) << "a line missing or out of its place";
        // "000000 thread 0 " is 16 characters; then come 60 of the thread's letter, 'c' for thread
        // 2.
        ASSERT_EQ(line, std::string(line.substr(0, 16)) + std::string(60, 'a' + thread)) << "a torn line";
        ++expected;
    }
    // Lines missing at the very end show only in this count.
    EXPECT_EQ(expected, 4 * kRounds * 3);
}

}  // namespace
