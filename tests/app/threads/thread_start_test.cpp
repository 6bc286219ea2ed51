// Creating the five service threads, with a creation made to fail through the seam.
#include <atomic>

#include "app/thread_main.h"
#include "app_fixture.h"

namespace {

// One flag for each thread function, atomic because the new threads set them while the test thread
// owns the reads.
std::atomic<bool> ran[5];

// The index is a template parameter because a plain thread function cannot capture it; each
// instance is a separate function with its own flag.
template <int I> void* mark(void*)
{
    ran[I] = true;
    return nullptr;
}

struct StartCase {
    int fail_at;  // the setting RCNODE_TEST_FAIL_THREAD, -1: unset
    // 0 when all five start, otherwise the index of the failed creation plus 1.
    int result;
    const char* logged;  // nullptr: no failure line
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    if (c.fail_at < 0)
        *os << "unset";
    else
        *os << c.fail_at;
}

void set_fail_thread(int index)
{
    // Start from the current settings so that only the failure index changes.
    Settings s = settings();
    s.test_fail_thread = index;
    config_set(s);
}

class ThreadStart : public AppTest, public ::testing::WithParamInterface<StartCase> {
public:
    void TearDown() override
    {
        // Unset the failure before the base class tears down, or later tests would inherit it.
        set_fail_thread(-1);
        AppTest::TearDown();
    }
};

TEST_P(ThreadStart, CreatesInOrderUpToTheFirstFailure)
{
    const StartCase& c = GetParam();
    for (auto& r : ran)
        r = false;
    set_fail_thread(c.fail_at);

    int rc = thread_start(mark<0>, mark<1>, mark<2>, mark<3>, mark<4>);
    EXPECT_EQ(rc, c.result);
    // A result of 4 means that index 3 failed, so threads 0 to 2 exist; only these may be joined.
    const int created = rc == 0 ? 5 : rc - 1;
    for (int i = 0; i < created; ++i)
        pthread_join(thread[i], nullptr);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ran[i].load(), i < created) << "thread " << i;

    const std::string text = log();
    if (c.logged) {
        EXPECT_NE(text.find(std::string("[ERROR] ") + c.logged), std::string::npos) << text;
    } else {
        EXPECT_EQ(text.find("Failed to create thread"), std::string::npos) << text;
    }
}

// Index 9 lies past the last thread, so nothing fails.
INSTANTIATE_TEST_SUITE_P(Seam, ThreadStart,
                         ::testing::Values(StartCase{-1, 0, nullptr}, StartCase{0, 1, "Failed to create thread 0"},
                                           StartCase{3, 4, "Failed to create thread 3"},
                                           StartCase{4, 5, "Failed to create thread 4"}, StartCase{9, 0, nullptr}));

TEST_F(AppTest, ThreadEndWaitsForAllFive)
{
    // Flags left true by an earlier test would let the check below pass without any thread
    // running.
    for (auto& r : ran)
        r = false;
    ASSERT_EQ(thread_start(mark<0>, mark<1>, mark<2>, mark<3>, mark<4>), 0);
    thread_end();
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(ran[i].load()) << "thread " << i;
}

}  // namespace
