// The file of the last settings taken: written whole (temporary file, rename, mode 600,
// no link followed) and read back all or nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cloud/request.h"
#include "cloud/settings_cache.h"
#include "common/log.h"
#include "identity/judg.h"
#include "support/part_test.h"

namespace {

// Saves the settings held in globals with settings_cache_write and brings them back with
// settings_cache_read, judging both by the return code, the text left in why and the globals
// afterwards. A test that reads back first calls SimRoot::reset_globals, which stands for a
// restart, and then puts the device ID into TOPIC3_middle again, because a cache kept for another
// ID is refused. The refusal tests put a faulty file, link or folder in place and expect -1, a
// reason that names the fault, and globals still at their initial values.
constexpr const char* kId = "RC010100000001";

class SettingsCache : public PartTest {
protected:
    SettingsCache() : PartTest(Start{.log = false, .board = false}) {}
    void SetUp() override
    {
        PartTest::SetUp();
        // The ID comes before any read, since the cache's device_id is compared with it. After a
        // reset the tests restore TOPIC3_middle alone, and that is enough for the read to accept
        // the file.
        std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", kId);
        topic_middle_value();
        path = root.file("settings.last.json");
    }

    // Sets the globals directly, so none of the checks made on a service's answer run here.
    static void set_remote(bool buzzer, double warn, double err, double shot)
    {
        enable_buzzer_value = buzzer;
        warn_voltage_value = warn;
        err_voltage_value = err;
        shot_speed_value = shot;
    }
    // Compares exactly, as an untouched global still holds the very same double. The values in
    // GOOD_TAIL all differ from these, so taking even one member of a refused file shows.
    static void expect_initial()
    {
        EXPECT_FALSE(enable_buzzer_value);
        EXPECT_EQ(warn_voltage_value, 0.0);
        EXPECT_EQ(err_voltage_value, 0.0);
        EXPECT_EQ(shot_speed_value, 0.7);
    }

    std::string path;
};

TEST_F(SettingsCache, WrittenPrivateAndReadBackWhole)
{
    set_remote(true, 11.1, 10.5, 0.35);
    std::string why;
    ASSERT_EQ(settings_cache_write(path, why), 0) << why;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(root.exists("settings.last.json.tmp"));

    // Without this reset the values set above would still be in the globals, and a read that did
    // nothing would pass.
    SimRoot::reset_globals();
    std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", kId);
    // Starts at -1 so that the check for 0 or more proves the read filled it in.
    long long age = -1;
    ASSERT_EQ(settings_cache_read(path, age, why), 0) << why << "\n" << root.read("settings.last.json");
    EXPECT_TRUE(enable_buzzer_value);
    // 11.1 and 0.35 have no exact binary form, so equality holds only if the file keeps enough
    // digits to restore the same double.
    EXPECT_EQ(warn_voltage_value, 11.1);
    EXPECT_EQ(err_voltage_value, 10.5);
    EXPECT_EQ(shot_speed_value, 0.35);
    EXPECT_GE(age, 0);
    EXPECT_LE(age, 5);
}

// A link where the cache or its temporary file goes is replaced, its target never written.
TEST_F(SettingsCache, WriteFollowsNoLink)
{
    // The second round starts with the regular cache file left by the first, so there only the
    // temporary name is a link.
    for (const char* planted : {"settings.last.json", "settings.last.json.tmp"}) {
        SCOPED_TRACE(planted);
        root.write("victim", "keep me\n");
        // symlink fails if the name is taken. A name that does not exist is fine here, so the
        // result is not looked at.
        unlink(root.file(planted).c_str());
        ASSERT_EQ(symlink(root.file("victim").c_str(), root.file(planted).c_str()), 0);
        std::string why;
        ASSERT_EQ(settings_cache_write(path, why), 0) << why;
        EXPECT_EQ(root.read("victim"), "keep me\n");
        struct stat st {};
        // lstat looks at the name itself; stat would follow a surviving link and report the victim
        // as a regular file.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_FALSE(root.exists("settings.last.json.tmp"));
    }
}

// A folder on the way that is a link (the desktop user's root folder swapped for a link
// to a place of root's) is neither written into nor read from.
TEST_F(SettingsCache, NoLinkedFolderOnTheWay)
{
    set_remote(true, 11.1, 10.5, 0.35);
    ASSERT_EQ(mkdir(root.file("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(root.file("real").c_str(), root.file("linked").c_str()), 0);
    // The last name on this path is no link, only the folder before it, so a check of the final
    // name alone would miss it.
    const std::string through = root.file("linked/settings.last.json");
    std::string why;
    EXPECT_EQ(settings_cache_write(through, why), -1);
    EXPECT_NE(why.find(root.file("linked") + " is a symbolic link"), std::string::npos) << why;
    // Looked up through the real folder, where a write that had followed the link would have
    // landed.
    EXPECT_FALSE(root.exists("real/settings.last.json.tmp"));
    EXPECT_FALSE(root.exists("real/settings.last.json"));

    // Puts a good cache behind the link. With the ID restored as well, the link is the one thing
    // left for the read to refuse.
    ASSERT_EQ(settings_cache_write(root.file("real/settings.last.json"), why), 0) << why;
    SimRoot::reset_globals();
    std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", kId);
    long long age = 0;
    EXPECT_EQ(settings_cache_read(through, age, why), -1);
    EXPECT_NE(why.find("is a symbolic link"), std::string::npos) << why;
    expect_initial();
}

TEST_F(SettingsCache, WriteIntoAMissingFolderFailsSayingWhy)
{
    std::string why;
    EXPECT_EQ(settings_cache_write(root.file("no/such/settings.json"), why), -1);
    EXPECT_NE(why.find("cannot create "), std::string::npos) << why;
}

// One faulty cache file. A null content leaves the file out, while "" creates an empty one, and
// the two give different reasons. Rows that leave out mode and owner get 0600 and no change of
// owner, so their content is what is wrong.
struct BadCache {
    const char* name;
    const char* content;  // nullptr: no file
    const char* reason;
    mode_t mode = 0600;
    uid_t owner = 0;  // another uid stands for the desktop user
};
// GoogleTest finds this by the argument's namespace and prints the row's name instead of the
// struct's raw bytes.
void PrintTo(const BadCache& c, std::ostream* os) { *os << c.name; }

class SettingsCacheRefused : public SettingsCache, public ::testing::WithParamInterface<BadCache> {};

// Whatever is wrong with it, nothing of the file is taken.
TEST_P(SettingsCacheRefused, TakesNothing)
{
    const BadCache& c = GetParam();
    if (c.owner != 0 && geteuid() != 0)
        GTEST_SKIP() << "giving a file away needs root";
    if (c.content) {
        root.write("settings.last.json", c.content);
        // Sets the mode explicitly, so that neither the umask nor the helper's own choice decides
        // which check the row meets.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
        }
    }
    long long age = 0;
    std::string why;
    EXPECT_EQ(settings_cache_read(path, age, why), -1);
    // Matching the reason shows that the row failed for its own fault and not for an earlier,
    // unrelated one.
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    expect_initial();
}

// A macro and not a constant, so that the compiler can join it to the literal before it. It has no
// opening brace: the text in front supplies the brace, the first members and the comma.
#define GOOD_TAIL R"("enable_buzzer":true,"warn_voltage":11,"err_voltage":10.5,"shot_speed":0.5})"
// Spaces between members are valid JSON, so size is the only fault. The string has static lifetime
// because its row keeps just the c_str() pointer.
const std::string kPaddedCache =
    std::string(R"({"device_id":"RC010100000001","saved":1,)") + std::string(4096, ' ') + GOOD_TAIL;
// Some rows also fix the order of checks: a warning of -5 with a change level of 0 breaks both the
// range and the order rule, and the range is what must be reported. 1e999 is too large for a
// double, so it must not pass as a number.
INSTANTIATE_TEST_SUITE_P(
    Damaged, SettingsCacheRefused,
    ::testing::Values(
        BadCache{"missing", nullptr, "missing"}, BadCache{"empty", "", "not a JSON object"},
        BadCache{"truncated", R"({"device_id":"RC010100000001","saved":1766390000,"enable_buzzer":true,"warn_vo)",
                 "not a JSON object"},
        BadCache{"array", "[1,2]", "not a JSON object"},
        BadCache{"no_err_voltage",
                 R"({"device_id":"RC010100000001","saved":1,"enable_buzzer":true,"warn_voltage":11,"shot_speed":0.5})",
                 "\"err_voltage\""},
        BadCache{"warn_as_text",
                 R"({"device_id":"RC010100000001","saved":1,"enable_buzzer":true,"warn_voltage":"11","err_voltage":10.5,"shot_speed":0.5})",
                 "\"warn_voltage\""},
        BadCache{"warn_infinite",
                 R"({"device_id":"RC010100000001","saved":1,"enable_buzzer":true,"warn_voltage":1e999,"err_voltage":10.5,"shot_speed":0.5})",
                 "\"warn_voltage\""},
        BadCache{"buzzer_as_number",
                 R"({"device_id":"RC010100000001","saved":1,"enable_buzzer":1,"warn_voltage":11,"err_voltage":10.5,"shot_speed":0.5})",
                 "\"enable_buzzer\""},
        BadCache{"shot_speed_above_one",
                 R"({"device_id":"RC010100000001","saved":1,"enable_buzzer":true,"warn_voltage":11,"err_voltage":10.5,"shot_speed":1.5})",
                 "\"shot_speed\""},
        BadCache{"shot_speed_below_zero",
                 R"({"device_id":"RC010100000001","saved":1,"enable_buzzer":true,"warn_voltage":11,"err_voltage":10.5,"shot_speed":-0.1})",
                 "\"shot_speed\""},
        BadCache{"no_saved", R"({"device_id":"RC010100000001",)" GOOD_TAIL, "\"saved\""},
        // A whole, valid object, but past the size a cache of ours can have.
        BadCache{"over_4096_bytes", kPaddedCache.c_str(), "larger than 4096 bytes"},
        BadCache{"other_device", R"({"device_id":"RC020100000009","saved":1,)" GOOD_TAIL,
                 "kept for device RC020100000009, not RC010100000001"},
        // Only a file root wrote is believed: the folder may be the desktop user's.
        BadCache{"desktop_users_file", R"({"device_id":"RC010100000001","saved":1,)" GOOD_TAIL,
                 "belongs to uid 65534, not to root", 0600, 65534},
        BadCache{"readable_by_others", R"({"device_id":"RC010100000001","saved":1,)" GOOD_TAIL, "mode 644, not 600",
                 0644},
        BadCache{"writable_by_group", R"({"device_id":"RC010100000001","saved":1,)" GOOD_TAIL,
                 "writable by group or others", 0620},
        BadCache{"saved_in_the_future", R"({"device_id":"RC010100000001","saved":4102444800,)" GOOD_TAIL,
                 "s in the future"},
        // Values no answer could have left in force.
        BadCache{"warning_below_change",
                 R"({"device_id":"RC010100000001","saved":1,"enable_buzzer":true,"warn_voltage":10,"err_voltage":10.5,"shot_speed":0.5})",
                 "warn_voltage 10 V is not above err_voltage 10.5 V"},
        BadCache{"warning_negative",
                 R"({"device_id":"RC010100000001","saved":1,"enable_buzzer":true,"warn_voltage":-5,"err_voltage":0,"shot_speed":0.5})",
                 "warn_voltage -5 V is outside 3..36 V"}),
    [](const auto& info) { return std::string(info.param.name); });

// Read through no link and from nothing but a regular file.
TEST_F(SettingsCache, ReadsOnlyARegularFileItself)
{
    root.write("elsewhere.json", std::string(R"({"device_id":"RC010100000001","saved":1,)") + GOOD_TAIL);
    ASSERT_EQ(symlink(root.file("elsewhere.json").c_str(), path.c_str()), 0);
    long long age = 0;
    std::string why;
    EXPECT_EQ(settings_cache_read(path, age, why), -1);
    EXPECT_NE(why.find("is a symbolic link"), std::string::npos) << why;
    expect_initial();
    // The same content, as the file itself, is taken.
    unlink(path.c_str());
    root.write("settings.last.json", root.read("elsewhere.json"));
    // A mode other than 600 would be refused, and the point here is that this file is taken. Its
    // "saved" of 1 shows that great age alone is no ground for refusal.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(settings_cache_read(path, age, why), 0) << why;
    EXPECT_EQ(err_voltage_value, 10.5);

    // The successful read above changed the globals, so they go back to their initial values
    // before the next refusal is checked.
    SimRoot::reset_globals();
    std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", kId);
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // Cleared so that a reason left by an earlier call cannot satisfy the search.
    why.clear();
    EXPECT_EQ(settings_cache_read(path, age, why), -1);
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
    expect_initial();

    // A FIFO is refused at once, not waited on for a writer.
    rmdir(path.c_str());
    // A plain open for reading blocks on a FIFO without a writer, so a reader that opened it that
    // way would hang the test.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    why.clear();
    EXPECT_EQ(settings_cache_read(path, age, why), -1);
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
    expect_initial();
}

}  // namespace
