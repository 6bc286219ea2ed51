// Backup names, the choice of the newest backup and the rollback read.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "identity_fixture.h"

namespace {

// Checks how the date in a backup's name becomes a time, how that time picks the newest backup,
// and what the rollback read hands back. The groups build on each other: extract_timestamp
// supplies the number, find_latest_file compares those numbers over a directory, and
// read_device_back_fail returns the first line of the winner. Names are dated in local time, so
// the tests of the first two set TZ before they call. The line comes back in memory that outlives
// the call, which is why it is looked at again after a later read has failed.
class LocalTime : public ::testing::Test {
public:
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        // A later setenv may invalidate the pointer from getenv, so the text is copied. An unset
        // TZ and an empty one give the same saved_; had_ tells them apart for TearDown.
        saved_ = tz ? tz : "";
        had_ = tz != nullptr;
    }
    void TearDown() override
    {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // setenv changes only the environment; tzset makes the C library take up the new zone.
    static void zone(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

struct StampCase {
    const char* tz;
    const char* name;
    // Seconds since 1970 in UTC, negative before it; 0 is also the answer for a name without a
    // usable date.
    int64_t expected;
};

// 1735137000 is 14:30 UTC on 25 December 2024. Under CST-8 the same digits mean a moment 28800
// seconds earlier, 1735108200. Twelve digits must follow the last dot: eight give 0, while text
// after the twelfth is ignored. The first minute of 1970 gives 0 as well, so it cannot be told
// from an undated name.
TEST_F(LocalTime, TimestampIsTheDateAfterTheLastDot)
{
    for (const StampCase& c : {
             StampCase{"UTC0", "Deviceld.txt.202412251430", 1735137000},
             StampCase{"UTC0", "Deviceld.txt.202401010800", 1704096000},
             StampCase{"UTC0", "Deviceld.txt.2024.202401010800", 1704096000},
             StampCase{"UTC0", "Deviceld.txt.202401010800trailing", 1704096000},
             StampCase{"UTC0", "Deviceld.txt.197001010000", 0},
             StampCase{"UTC0", "Deviceld.txt.196912312359", -60},
             StampCase{"UTC0", "Deviceld.txt.old", 0},
             StampCase{"UTC0", "Deviceld.txt.20240101", 0},
             StampCase{"UTC0", "Deviceld", 0},
             StampCase{"UTC0", "Deviceld.txt.", 0},
             // Local time: eight hours east of UTC.
             StampCase{"CST-8", "Deviceld.txt.202412251430", 1735137000 - 8 * 3600},
             // Summer time is not applied: 12:00 in July counts as 12:00 standard time.
             StampCase{"CET-1CEST,M3.5.0,M10.5.0/3", "Deviceld.txt.202407011200", 1719835200 - 3600},
         }) {
        zone(c.tz);
        EXPECT_EQ(extract_timestamp(c.name), c.expected) << c.tz << " " << c.name;
    }
}

struct Entry {
    const char* name;
    bool directory;
};

struct LatestCase {
    const char* what;
    std::vector<Entry> entries;
    const char* expected;  // nullptr: none
};

// A name counts only if its time is above 0. An undated name (0) and one from 1969 (-60) are
// therefore passed over even when nothing else is in the directory.
TEST(FindLatestFile, ChoosesTheNewestRegularFile)
{
    setenv("TZ", "UTC0", 1);
    tzset();
    for (const LatestCase& c : {
             LatestCase{"newest of two",
                        {{"Deviceld.txt.202312312359", false}, {"Deviceld.txt.202401010800", false}},
                        "Deviceld.txt.202401010800"},
             LatestCase{"dated beats undated",
                        {{"Deviceld.txt.old", false}, {"Deviceld.txt.202401010800", false}},
                        "Deviceld.txt.202401010800"},
             LatestCase{"only undated", {{"Deviceld.txt.old", false}, {"notes", false}}, nullptr},
             LatestCase{"before 1970", {{"Deviceld.txt.196912312359", false}}, nullptr},
             LatestCase{"subdirectory skipped",
                        {{"Deviceld.txt.209912312359", true}, {"Deviceld.txt.202401010800", false}},
                        "Deviceld.txt.202401010800"},
             LatestCase{"empty", {}, nullptr},
         }) {
        TempDir dir;
        for (const Entry& e : c.entries) {
            // The subdirectory bears the later date of its case, 2099, so it would win if the
            // lookup went by names alone.
            if (e.directory)
                ASSERT_EQ(mkdir(dir.file(e.name).c_str(), 0755), 0);
            else
                dir.write(e.name, "RC010100000001\n");
        }
        // The caller owns the returned name and releases it with free. Null means no match, and
        // unique_ptr does not call the deleter on null.
        std::unique_ptr<char, decltype(&std::free)> name(find_latest_file(dir.path().c_str()), &std::free);
        if (c.expected) {
            ASSERT_NE(name, nullptr) << c.what;
            EXPECT_STREQ(name.get(), c.expected) << c.what;
        } else {
            EXPECT_EQ(name, nullptr) << c.what << ": " << name.get();
        }
    }
    unsetenv("TZ");
    tzset();
}

using Rollback = IdentityTest;

TEST_F(Rollback, ReadsTheFirstLineOfTheNewestBackupCutAt39Bytes)
{
    // 14 + 30 + 1 = 45 bytes. The first 39 are the ID and 25 of the x's, so the cut line ends
    // without a line feed.
    const std::string long_line = "RC040100000001" + std::string(30, 'x') + "\n";
    root.write("deviceback/Deviceld.txt.202312312359", "RC010100000001\n");
    root.write("deviceback/Deviceld.txt.202401010800", long_line + "second line\n");
    const char* line = read_device_back_fail();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), long_line.substr(0, 39));
    EXPECT_TRUE(logged("回退路径为: " + root.file("deviceback/Deviceld.txt.202401010800")));
}

TEST_F(Rollback, KeepsTheLineFeed)
{
    root.write("deviceback/Deviceld.txt.202401010800", "RC010100000001\nRC0202\n");
    const char* line = read_device_back_fail();
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "RC010100000001\n");
    EXPECT_TRUE(logged("[DEBUG] 读取到备份文件内容: RC010100000001"));
}

TEST_F(Rollback, AFailedReadLeavesTheEarlierLineInPlace)
{
    // The ID reader reads the backup twice when the ID file is empty, and falls back on
    // the first line should the second read yield nothing.
    root.write("deviceback/Deviceld.txt.202401010800", "RC030100000009\n");
    const char* first = read_device_back_fail();
    ASSERT_NE(first, nullptr);
    root.write("deviceback/Deviceld.txt.202401010800", "");
    // By its name the emptied file is still the newest backup, so it is found, yields nothing and
    // gives null. The memory behind first must survive that call unchanged.
    EXPECT_EQ(read_device_back_fail(), nullptr);
    EXPECT_STREQ(first, "RC030100000009\n");
    // 14 characters and the line feed, still the length from the first read.
    EXPECT_EQ(buffer_device_change_fail_length, 15u);
}

struct NoBackupCase {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files;  // under the root
    std::vector<const char*> logged;
};

TEST_F(Rollback, NoUsableBackupGivesNothing)
{
    for (const NoBackupCase& c : {
             NoBackupCase{"no backup directory", {}, {"[ERROR] 无法打开目录: ", "[WARN] 未找到任何备份文件"}},
             NoBackupCase{
                 "only undated", {{"deviceback/Deviceld.txt.old", "RC010100000001\n"}}, {"[WARN] 未找到任何备份文件"}},
             NoBackupCase{"empty backup", {{"deviceback/Deviceld.txt.202401010800", ""}}, {"[DEBUG] 读取备份文件失败"}},
         }) {
        TempDir elsewhere;
        Settings s = settings();
        // Pointing the settings at a new directory keeps the files of one case out of the next.
        s.root = elsewhere.path();
        config_set(s);
        for (auto [name, content] : c.files)
            elsewhere.write(name, content);
        // The log grows from case to case; searching from this mark on stops an earlier case's
        // message from satisfying a later one.
        const size_t mark = log().size();
        EXPECT_EQ(read_device_back_fail(), nullptr) << c.what;
        const std::string lines = log().substr(mark);
        for (const char* text : c.logged)
            EXPECT_NE(lines.find(text), std::string::npos) << c.what << ": " << text << " in\n" << lines;
    }
}

}  // namespace
