// Many threads logging into one file at once: every line arrives whole and none is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/poll.h"
#include "zlog/zlog_fixture.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kLines = 1000;  // the race detector is slow; the interleavings are the same
#else
constexpr int kLines = 10000;
#endif
constexpr int kThreads = 8;
const std::string kPad(120, '=');

std::string expected_line(int thread, int n)
{
    char head[48];
    snprintf(head, sizeof head, "[INFO] thread %d line %05d ", thread, n);
    return head + kPad + "\n";
}

// Splits into lines and checks each is one whole message; returns the count per thread,
// and fails when a thread's lines are out of order.
std::vector<int> check_lines(const std::string& text)
{
    std::vector<int> next(kThreads, 0);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            ADD_FAILURE() << "unterminated last line at byte " << pos;
            break;
        }
        std::string line = text.substr(pos, nl - pos + 1);
        pos = nl + 1;
        int thread = -1, n = -1;
        if (sscanf(line.c_str(), "[INFO] thread %d line %d ", &thread, &n) != 2 || thread < 0 || thread >= kThreads ||
            line != expected_line(thread, n)) {
            ADD_FAILURE() << "mangled line: " << line;
            continue;
        }
        EXPECT_EQ(n, next[thread]) << "thread " << thread;
        next[thread] = n + 1;
    }
    return next;
}

class ZlogThreads : public ZlogTest {
protected:
    void SetUp() override
    {
        ZlogTest::SetUp();
        dir.write("zlog.conf", "[formats]\nf = \"[%V] %m%n\"\n[rules]\nt.* \"" + dir.file("log.log") + "\"; f\n");
        ASSERT_EQ(zlog_init(dir.file("zlog.conf").c_str()), 0);
        t = zlog_get_category("t");
        ASSERT_NE(t, nullptr);
    }
    void log(int thread, int n)
    {
        zlog(t, "f.cpp", 5, "fn", 2, 1, ZLOG_LEVEL_INFO, "thread %d line %05d %s", thread, n, kPad.c_str());
    }

    zlog_category_t* t = nullptr;
};

TEST_F(ZlogThreads, LinesNeverInterleave)
{
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k)
        threads.emplace_back([this, k] {
            for (int n = 0; n < kLines; ++n)
                log(k, n);
        });
    for (std::thread& th : threads)
        th.join();
    zlog_fini();
    std::vector<int> counts = check_lines(dir.read("log.log"));
    for (int k = 0; k < kThreads; ++k)
        EXPECT_EQ(counts[k], kLines) << "thread " << k;
}

TEST_F(ZlogThreads, FiniAndInitWhileThreadsLog)
{
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> sent(kThreads);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k)
        threads.emplace_back([&, k] {
            for (int n = 0; !stop.load(); ++n) {
                log(k, n);
                sent[k].store(n + 1);
            }
        });
    // Waits until every thread has sent 50 more lines than at the call.
    auto let_each_send_50 = [&] {
        std::vector<int> from(kThreads);
        for (int k = 0; k < kThreads; ++k)
            from[k] = sent[k].load();
        return poll_until(
            [&] {
                for (int k = 0; k < kThreads; ++k)
                    if (sent[k].load() < from[k] + 50)
                        return false;
                return true;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(1));
    };
    EXPECT_TRUE(let_each_send_50());
    zlog_fini();  // the categories the threads hold turn silent, nothing breaks
    EXPECT_TRUE(let_each_send_50());
    int reopened = zlog_init(dir.file("zlog.conf").c_str());
    EXPECT_TRUE(let_each_send_50());
    stop.store(true);
    for (std::thread& th : threads)
        th.join();
    zlog_fini();
    ASSERT_EQ(reopened, 0);

    // Whole lines only; each thread's numbers rise, with a gap where the log was closed.
    std::string text = dir.read("log.log");
    size_t pos = 0, lines = 0;
    std::vector<int> last(kThreads, -1);
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string line = text.substr(pos, nl - pos + 1);
        pos = nl + 1;
        int thread = -1, n = -1;
        ASSERT_EQ(sscanf(line.c_str(), "[INFO] thread %d line %d ", &thread, &n), 2) << line;
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
        ASSERT_EQ(line, expected_line(thread, n));
        EXPECT_GT(n, last[thread]);
        last[thread] = n;
        ++lines;
    }
    EXPECT_GE(lines, static_cast<size_t>(kThreads) * 100);
}

}  // namespace
