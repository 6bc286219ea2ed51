// Room for the logs: within a folder budget and above a free-space floor the oldest
// rotated files go first, and the newest lines always stay.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zlog/zlog_fixture.h"

namespace {

constexpr unsigned long long kKiB = 1024;

class ZlogSpace : public ZlogTest {
protected:
    // The daemon's rule (every level, 30 days, the "millisecond" format) under dir, or the
    // same with another limit after the path.
    void open_log(unsigned long long budget, unsigned long long min_free, const std::string& limit = ", 30D")
    {
        dir.write("zlog.conf", "[formats]\nmillisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n[rules]\nmy_log.*    \"" +
                                   dir.file("log/log.log") + "\"" + limit + "; millisecond\n");
        ASSERT_EQ(mkdir(dir.file("log").c_str(), 0755), 0);
        ASSERT_EQ(zlog_init(dir.file("zlog.conf").c_str()), 0);
        c = zlog_get_category("my_log");
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(zlog_set_space_limits(budget, min_free), 0);
    }
    // The lines of one drive command, held and written together as the daemon does.
    void command(long seq)
    {
        zlog_thread_hold();
        zlog_debug(c, "message_type: %d", 3);
        zlog_debug(c, "typeTemp:%d", 0);
        zlog_debug(c, "modeTemp:%d", 1);
        zlog_debug(c, "valTemp:%ld", seq);
        zlog_debug(c, "进入pwm控制");
        zlog_thread_release();
    }
    struct Folder {
        uint64_t bytes = 0;
        size_t files = 0;
        std::string text;  // every file's lines
        std::string names;  // every file's name, each followed by a space
    };
    Folder folder(bool with_text = false)
    {
        Folder f;
        DIR* d = opendir(dir.file("log").c_str());
        while (dirent* e = d ? readdir(d) : nullptr) {
            const std::string name = e->d_name;
            struct stat st;
            if (name == "." || name == ".." || lstat(dir.file("log/" + name).c_str(), &st) != 0)
                continue;
            f.bytes += static_cast<uint64_t>(st.st_size);
            ++f.files;
            f.names += name + " ";
            if (with_text)
                f.text += dir.read("log/" + name);
        }
        if (d)
            closedir(d);
        return f;
    }

    zlog_category_t* c = nullptr;
};

// A day of 10 Hz driving, compressed: each command stands for 23 of that day's (one every
// 2.3 s from 06:07 to past the next midnight), the budget for the day's 195 MB.
TEST_F(ZlogSpace, ADayOfDrivingStaysWithinTheBudgetWithTheNewestLines)
{
    const unsigned long long budget = 512 * kKiB;
    open_log(budget, 0);
    constexpr long kCommands = 37000;  // about 16 times the budget in lines
    uint64_t most = 0;
    for (long i = 0; i < kCommands; ++i) {
        set_time(2024, 3, 5, 6, 7, static_cast<int>(i * 23 / 10), (i % 10) * 100000000L);
        command(i);
        if (i % 500 == 0)
            most = std::max(most, folder().bytes);
    }
    const Folder end = folder(true);
    most = std::max(most, end.bytes);
    EXPECT_LE(most, budget);
    EXPECT_GT(end.bytes, budget / 2) << "more was removed than the budget asks";
    // The newest commands are all there, to the last; the first ones are gone.
    for (long i = kCommands - 1000; i < kCommands; ++i)
        ASSERT_NE(end.text.find("valTemp:" + std::to_string(i) + "\n"), std::string::npos) << i;
    EXPECT_EQ(end.text.find("valTemp:0\n"), std::string::npos);
    EXPECT_NE(dir.read("log/log.log").find("valTemp:" + std::to_string(kCommands - 1) + "\n"), std::string::npos);
    // What is left is the last hours, after midnight: the pieces are named by their day.
    EXPECT_EQ(end.text.find("2024-03-05"), std::string::npos);
    EXPECT_NE(end.names.find("log.log.20240306 "), std::string::npos) << end.names;
    EXPECT_NE(end.names.find("log.log.20240306.1 "), std::string::npos) << end.names;
}

// Under a size rule the pieces are its numbered files; without a rule, dated ones.
TEST_F(ZlogSpace, OtherRulesStayWithinTheBudgetToo)
{
    struct Case {
        const char* limit;
        const char* piece;  // the name of the newest rotated file
        long newest;  // commands surely kept: a rule's own count may keep fewer than the budget
    };
    const Case cases[] = {
        {", 10MB", "log.log.1", 1000}, {", 10MB * 3", "log.log.1", 400}, {"", "log.log.20240305", 1000}};
    const unsigned long long budget = 256 * kKiB;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.limit);
        ASSERT_EQ(system(("rm -rf " + dir.file("log")).c_str()), 0);
        open_log(budget, 0, k.limit);
        uint64_t most = 0;
        for (long i = 0; i < 8000; ++i) {
            command(i);
            if (i % 250 == 0)
                most = std::max(most, folder().bytes);
        }
        const Folder end = folder(true);
        EXPECT_LE(std::max(most, end.bytes), budget);
        EXPECT_GT(end.files, 3u) << end.names;
        EXPECT_NE(end.names.find(std::string(k.piece) + " "), std::string::npos) << end.names;
        for (long i = 8000 - k.newest; i < 8000; ++i)
            ASSERT_NE(end.text.find("valTemp:" + std::to_string(i) + "\n"), std::string::npos) << i;
        EXPECT_EQ(end.text.find("valTemp:0\n"), std::string::npos);
        zlog_fini();
    }
}

TEST_F(ZlogSpace, BelowTheFreeFloorRotatedFilesGoThenTheOldLines)
{
    struct Case {
        const char* name;
        unsigned long long min_free;
        bool removes;
    };
    // No file system has an exabyte free; every one has a byte.
    const Case cases[] = {{"floor_reached", 1ULL << 60, true}, {"floor_kept", 1, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(system(("rm -rf " + dir.file("log")).c_str()), 0);
        // Yesterday's archive and the budget's pieces, then the floor.
        testing::internal::CaptureStderr();
        open_log(256 * kKiB, 0);
        set_time(2024, 3, 4, 23, 0, 0);
        command(1);
        set_time(2024, 3, 5, 8, 0, 0);
        for (long i = 2; i < 2000; ++i)
            command(i);
        const size_t files_before = folder().files;
        ASSERT_GE(files_before, 3u);
        ASSERT_EQ(zlog_set_space_limits(256 * kKiB, k.min_free), 0);
        command(2000);
        const std::string err = testing::internal::GetCapturedStderr();
        const Folder after = folder(true);
        if (k.removes) {
            EXPECT_EQ(after.files, 1u);
            EXPECT_NE(err.find("zlog: " + dir.file("log") + ": less than"), std::string::npos) << err;
        } else {
            EXPECT_EQ(after.files, files_before);
            EXPECT_EQ(err, "");
        }
        EXPECT_NE(dir.read("log/log.log").find("valTemp:2000\n"), std::string::npos);
        zlog_fini();
    }
}

TEST_F(ZlogSpace, WithoutLimitsNothingIsRemoved)
{
    open_log(0, 0);
    for (long i = 0; i < 3000; ++i)
        command(i);
    EXPECT_EQ(folder().files, 1u);
    EXPECT_NE(dir.read("log/log.log").find("valTemp:0\n"), std::string::npos);
    zlog_fini();
    EXPECT_EQ(zlog_set_space_limits(1, 1), -1);
}

}  // namespace
