// The task pool: bounds, argument copies, FIFO order, growth, retiring surplus workers
// without going below the minimum, and draining at destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "actuation/pthrpoll.h"
#include "support/poll.h"

namespace {

using namespace std::chrono_literals;

// Shared with the tasks, which are plain functions.
struct Board {
    std::mutex m;
    std::condition_variable cv;
    int started_blockers = 0;
    bool released = false;
    std::vector<int> ran;  // arguments of the tasks that ran, in order
};
Board* board;

void record(void* arg)
{
    std::lock_guard<std::mutex> lock(board->m);
    board->ran.push_back(arg ? *static_cast<int*>(arg) : -1);
    board->cv.notify_all();
}

// Holds its worker until the test releases it.
void blocker(void* arg)
{
    std::unique_lock<std::mutex> lock(board->m);
    ++board->started_blockers;
    board->cv.notify_all();
    board->cv.wait(lock, [] { return board->released; });
    board->ran.push_back(arg ? *static_cast<int*>(arg) : -1);
    board->cv.notify_all();
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { board = &board_; }
    void TearDown() override
    {
        release();
        thread_pool_destroy(pool_);
        board = nullptr;
    }

    bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock<std::mutex> lock(board_.m);
        return board_.cv.wait_for(lock, timeout, pred);
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(board_.m);
        board_.released = true;
        board_.cv.notify_all();
    }

    int add(void (*fn)(void*), int value) { return thread_pool_add_task(pool_, fn, &value); }

    // Pool fields under the pool's own lock.
    struct Counts {
        int created, live, retiring, queued;
    };
    Counts counts()
    {
        pthread_mutex_lock(&pool_->mutex);
        pthread_mutex_lock(&pool_->queue.mutex);
        Counts c{pool_->created, pool_->live, pool_->retiring, pool_->queue.count};
        pthread_mutex_unlock(&pool_->queue.mutex);
        pthread_mutex_unlock(&pool_->mutex);
        return c;
    }

    bool poll_counts(const std::function<bool(const Counts&)>& pred, std::chrono::milliseconds timeout = 5s)
    {
        return poll_until([&] { return pred(counts()); }, timeout, 2ms);
    }

    Board board_;
    thread_pool_t* pool_ = nullptr;
};

TEST_F(PoolTest, RejectsBoundsThatAreNotZeroLessThanMinAtMostMax)
{
    const struct {
        int min, max;
    } bad[] = {{0, 1}, {1, 0}, {2, 1}, {-1, 1}, {0, 0}, {1, -3}};
    for (const auto& b : bad) {
        errno = 0;
        EXPECT_EQ(thread_pool_init(b.min, b.max), nullptr) << b.min << "," << b.max;
        EXPECT_EQ(errno, EINVAL) << b.min << "," << b.max;
    }
    pool_ = thread_pool_init(1, 1);
    ASSERT_NE(pool_, nullptr);
    EXPECT_TRUE(poll_counts([](const Counts& c) { return c.live == 1 && c.created == 1; }));
}

TEST_F(PoolTest, RefusesNullPoolAndNullFunction)
{
    int v = 1;
    EXPECT_EQ(thread_pool_add_task(nullptr, record, &v), -1);
    pool_ = thread_pool_init(1, 1);
    ASSERT_NE(pool_, nullptr);
    EXPECT_EQ(thread_pool_add_task(pool_, nullptr, &v), -1);
    thread_pool_destroy(nullptr);
}

TEST_F(PoolTest, CopiesTheArgumentAndRunsTasksInOrder)
{
    pool_ = thread_pool_init(1, 1);
    ASSERT_NE(pool_, nullptr);
    ASSERT_EQ(add(blocker, 0), 0);
    ASSERT_TRUE(wait_for([&] { return board_.started_blockers == 1; }));
    int value = 7;
    ASSERT_EQ(thread_pool_add_task(pool_, record, &value), 0);
    value = 8;  // after submission: the task must still see 7
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(add(record, 100 + i), 0);  // the int dies with add()
    ASSERT_EQ(thread_pool_add_task(pool_, record, nullptr), 0);
    release();
    ASSERT_TRUE(wait_for([&] { return board_.ran.size() == 6; }));
    EXPECT_EQ(board_.ran, (std::vector<int>{0, 7, 101, 102, 103, -1}));
}

TEST_F(PoolTest, GrowsWhenMoreTasksWaitThanWorkersRunUpToTheMaximum)
{
    pool_ = thread_pool_init(1, 2);
    ASSERT_NE(pool_, nullptr);
    ASSERT_EQ(add(blocker, 1), 0);
    ASSERT_TRUE(wait_for([&] { return board_.started_blockers == 1; }));
    ASSERT_EQ(add(blocker, 2), 0);  // 0 waiting
    ASSERT_EQ(add(record, 3), 0);  // 1 waiting, 1 live: no growth
    EXPECT_EQ(counts().created, 1);
    ASSERT_EQ(add(record, 4), 0);  // 2 waiting > 1 live: a second worker
    EXPECT_EQ(counts().created, 2);
    ASSERT_TRUE(wait_for([&] { return board_.started_blockers == 2; }));
    for (int i = 5; i <= 8; ++i)
        ASSERT_EQ(add(record, i), 0);  // at the maximum
    EXPECT_EQ(counts().created, 2);
    release();
    ASSERT_TRUE(wait_for([&] { return board_.ran.size() == 8; }));
}

TEST_F(PoolTest, OneWorkerPoolNeitherGrowsNorRetires)
{
    pool_ = thread_pool_init(1, 1);
    ASSERT_NE(pool_, nullptr);
    ASSERT_EQ(add(blocker, 0), 0);
    ASSERT_TRUE(wait_for([&] { return board_.started_blockers == 1; }));
    for (int i = 1; i <= 5; ++i)
        ASSERT_EQ(add(record, i), 0);
    const Counts c = counts();
    EXPECT_EQ(c.created, 1);
    EXPECT_EQ(c.queued, 5);
    release();
    ASSERT_TRUE(wait_for([&] { return board_.ran.size() == 6; }));
    const Counts after = counts();
    EXPECT_EQ(after.live, 1);
    EXPECT_EQ(after.retiring, 0);
    EXPECT_EQ(after.queued, 0);
}

TEST_F(PoolTest, ReaperRetiresSurplusWorkersDownToTheMinimum)
{
    pool_ = thread_pool_init(1, 3);
    ASSERT_NE(pool_, nullptr);
    ASSERT_EQ(add(blocker, 1), 0);
    ASSERT_TRUE(wait_for([&] { return board_.started_blockers == 1; }));
    ASSERT_EQ(add(blocker, 2), 0);
    ASSERT_EQ(add(blocker, 3), 0);
    ASSERT_EQ(add(record, 4), 0);  // grows to 2
    ASSERT_TRUE(wait_for([&] { return board_.started_blockers == 2; }));
    ASSERT_EQ(add(record, 5), 0);
    ASSERT_EQ(add(record, 6), 0);  // 3 waiting > 2 live: grows to 3
    ASSERT_TRUE(wait_for([&] { return board_.started_blockers == 3; }));
    EXPECT_EQ(counts().live, 3);
    release();
    ASSERT_TRUE(wait_for([&] { return board_.ran.size() == 6; }));
    EXPECT_TRUE(poll_counts([](const Counts& c) { return c.live == 1 && c.retiring == 0; }))
        << "live " << counts().live;
    EXPECT_EQ(counts().created, 3);  // slots are not reused
    ASSERT_EQ(add(record, 7), 0);
    EXPECT_TRUE(wait_for([&] { return board_.ran.size() == 7; }));
}

TEST_F(PoolTest, RetireOrdersNeverTakeLiveBelowTheMinimumWhileWorkersAreBusy)
{
    pool_ = thread_pool_init(1, 2);
    ASSERT_NE(pool_, nullptr);
    ASSERT_EQ(add(blocker, 1), 0);
    ASSERT_TRUE(wait_for([&] { return board_.started_blockers == 1; }));
    ASSERT_EQ(add(record, 2), 0);
    ASSERT_EQ(add(record, 3), 0);
    ASSERT_EQ(add(blocker, 4), 0);  // 2 waiting > 1 live: the second worker
    // The second worker runs 2 and 3, the reaper then orders one retirement while
    // both workers hold a blocker, so the order waits in the queue.
    ASSERT_TRUE(wait_for([&] { return board_.started_blockers == 2; }));
    ASSERT_TRUE(poll_counts([](const Counts& c) { return c.retiring == 1; }));
    // Outlast the reaper's one-second pause: a second round must not order another.
    std::this_thread::sleep_for(1300ms);
    const Counts busy = counts();
    EXPECT_EQ(busy.retiring, 1);
    EXPECT_EQ(busy.queued, 1);
    release();
    ASSERT_TRUE(poll_counts([](const Counts& c) { return c.retiring == 0 && c.live == 1; }));
    ASSERT_EQ(add(record, 5), 0);
    EXPECT_TRUE(wait_for([&] { return board_.ran.size() == 5; })) << "no worker left to run the task";
    EXPECT_EQ(counts().live, 1);
}

TEST_F(PoolTest, DestroyRunsEveryAcceptedTaskAndRefusesNewOnes)
{
    pool_ = thread_pool_init(1, 1);
    ASSERT_NE(pool_, nullptr);
    ASSERT_EQ(add(blocker, 0), 0);
    ASSERT_TRUE(wait_for([&] { return board_.started_blockers == 1; }));
    for (int i = 1; i <= 4; ++i)
        ASSERT_EQ(add(record, i), 0);

    thread_pool_t* pool = pool_;
    pool_ = nullptr;  // the destroyer below owns it now
    std::thread destroyer([pool] { thread_pool_destroy(pool); });

    // Keep submitting until destruction has begun; every accepted task must still run.
    // The pool stays alive meanwhile: destroy waits for the blocked worker.
    auto add_to = [](thread_pool_t* p, int n) {
        int value = 1000 + n;
        return thread_pool_add_task(p, record, &value);
    };
    int accepted = 0;
    ASSERT_TRUE(poll_until([&] { return add_to(pool, accepted) != 0 || (++accepted, false); }, 5s, 0ms))
        << "destroy never began";
    release();
    destroyer.join();
    ASSERT_EQ(board_.ran.size(), static_cast<size_t>(1 + 4 + accepted));
    EXPECT_EQ(board_.ran[0], 0);
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(board_.ran[i], i);
}

}  // namespace
