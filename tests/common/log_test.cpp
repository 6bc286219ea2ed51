// The daemon's log: its configuration file, its directory, opening, closing and the wrappers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <string>

#include "common/config.h"
#include "common/log.h"
#include "support/tempdir.h"

namespace {

// The configuration the daemon writes at its first start, naming the given log file.
std::string system_text(const std::string& log_file)
{
    return "[global]\n"
           "strict init = true\n"
           "buffer min = 1024\n"
           "buffer max = 2MB\n"
           "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"\n"
           "file perms = 600              # 设置文件权限\n"
           "\n"
           "[formats]\n"
           "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
           "\n"
           "[rules]\n"
           "# 日志文件路径，30天轮询，自动创建目录\n"
           "my_log.*    \"" +
           log_file + "\", 30D; millisecond\n";
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { use_root(dir.path()); }
    void TearDown() override
    {
        my_log_close();
        config_set(Settings{});
    }
    void use_root(const std::string& root)
    {
        Settings s;
        s.root = root;
        config_set(s);
    }
    mode_t mode_of(const std::string& path)
    {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    TempDir dir;
};

TEST(LogText, IsTheSystemsTextWithTheDefaultRoot)
{
    std::string text = system_text("/home/orangepi/car/master/log/log.log");
    EXPECT_EQ(text.size(), 380u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
}

TEST_F(LogTest, FirstStartWritesTheConfigurationAndOpensTheLog)
{
    mode_t old = umask(0);
    testing::internal::CaptureStdout();
    int created = logconf_create();
    std::string out = testing::internal::GetCapturedStdout();
    int opened = logprject_Init();
    umask(old);

    EXPECT_EQ(created, 0);
    EXPECT_EQ(out, "zlog.conf has been created.\n");
    std::string text = dir.read("zlog.conf");
    EXPECT_EQ(text, system_text(dir.file("log/log.log")));
    EXPECT_EQ(text.size(), 380 - 37 + dir.file("log/log.log").size());
    ASSERT_EQ(opened, 0);
    EXPECT_EQ(mode_of(dir.file("log")), 0755u);
    EXPECT_EQ(mode_of(dir.file("log/log.log")), 0600u);

    my_zlog_info("电压 %.2f V", 11.5);
    my_log_close();
    EXPECT_TRUE(std::regex_match(dir.read("log/log.log"),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] 电压 11\.50 V\n)")))
        << dir.read("log/log.log");
}

TEST_F(LogTest, MissingRootCannotTakeTheConfiguration)
{
    use_root(dir.file("missing"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(logconf_create(), 1);
    std::string err = testing::internal::GetCapturedStderr();
    // The system's line, then the path and the variable that named it.
    EXPECT_EQ(err, std::string("Failed to create zlog.conf: ") + strerror(ENOENT) + "\nrcnode: cannot create " +
                       dir.file("missing/zlog.conf") + ": RCNODE_ROOT=" + dir.file("missing") +
                       " must be an existing directory the daemon can write\n");
    EXPECT_FALSE(dir.exists("missing"));
}

TEST_F(LogTest, SecondStartKeepsAnEditedConfiguration)
{
    const std::string edited = "[formats]\nshort = \"%v|%m%n\"\n[rules]\nmy_log.info \"" + dir.file("log/log.log") +
                               "\"; short\n";
    dir.write("zlog.conf", edited);
    testing::internal::CaptureStdout();
    EXPECT_EQ(logconf_create(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "zlog.conf already exists.\n");
    EXPECT_EQ(dir.read("zlog.conf"), edited);

    ASSERT_EQ(logprject_Init(), 0);
    my_zlog_debug("below the edited level");
    my_zlog_warn("kept");
    my_log_close();
    EXPECT_EQ(dir.read("log/log.log"), "warn|kept\n");
}

TEST_F(LogTest, WrappersLogTheirLevelAndTheirOwnLocation)
{
    dir.write("zlog.conf",
              "[formats]\nwhere = \"%V %f %U %m%n\"\n[rules]\nmy_log.* \"" + dir.file("log/log.log") + "\"; where\n");
    ASSERT_EQ(logprject_Init(), 0);
    my_zlog_debug("a");
    my_zlog_info("b");
    my_zlog_notice("c");
    my_zlog_warn("d");
    my_zlog_error("e");
    my_zlog_fatal("f");  // logs only; the test goes on
    my_log_close();
    EXPECT_EQ(dir.read("log/log.log"),
              "DEBUG log.cpp my_zlog_debug a\n"
              "INFO log.cpp my_zlog_info b\n"
              "NOTICE log.cpp my_zlog_notice c\n"
              "WARN log.cpp my_zlog_warn d\n"
              "ERROR log.cpp my_zlog_error e\n"
              "FATAL log.cpp my_zlog_fatal f\n");
}

TEST_F(LogTest, SystemFormatLinesAndClosedLog)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(logconf_create(), 0);
    testing::internal::GetCapturedStdout();
    my_zlog_error("before open");
    ASSERT_EQ(logprject_Init(), 0);
    my_zlog_debug("命令执行成功！\n");
    my_zlog_notice("n=%d", 3);
    my_zlog_fatal("last");
    my_log_close();
    my_zlog_error("after close");
    my_log_close();  // closing twice does nothing

    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
    std::string log = dir.read("log/log.log");
    EXPECT_TRUE(std::regex_match(log, std::regex(stamp + R"(\[DEBUG\] 命令执行成功！\n\n)" + stamp +
                                                 R"(\[NOTICE\] n=3\n)" + stamp + R"(\[FATAL\] last\n)")))
        << log;
}

TEST_F(LogTest, InitFailures)
{
    // The log directory's place is taken by a file.
    dir.write("log", "not a directory");
    testing::internal::CaptureStderr();
    EXPECT_EQ(logprject_Init(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to create directory: " + dir.file("log/") + "\nFailed to create log directory\n");
    my_zlog_fatal("nowhere");

    // zlog refuses the configuration; afterwards a good one opens normally.
    unlink(dir.file("log").c_str());
    dir.write("zlog.conf", "[global]\nstrict init = true\n[levels]\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(logprject_Init(), -2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.ends_with("zlog init failed\n")) << err;
    my_zlog_fatal("nowhere");

    unlink(dir.file("zlog.conf").c_str());
    testing::internal::CaptureStdout();
    ASSERT_EQ(logconf_create(), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(logprject_Init(), 0);
    my_zlog_info("now");
    my_log_close();
    std::string log = dir.read("log/log.log");
    EXPECT_TRUE(log.ends_with("[INFO] now\n")) << log;
    EXPECT_EQ(log.find("nowhere"), std::string::npos);
}

TEST_F(LogTest, CreatesEveryDirectoryOnTheWayToTheFile)
{
    struct Case {
        const char* path;     // under the temporary directory
        const char* made;     // a directory that must now exist
        const char* not_made; // a name that must not exist
    };
    const Case cases[] = {
        {"/a/b/c/file.log", "a/b/c", "a/b/c/file.log"},
        {"/x/y/", "x", "x/y"},  // a final "/" is the end of the path
        {"/a/b/other/f", "a/b/other", "a/b/other/f"},
    };
    mode_t old = umask(022);
    for (const Case& c : cases) {
        EXPECT_EQ(create_log_dir_if_not_exist((dir.path() + c.path).c_str()), 0) << c.path;
        EXPECT_EQ(mode_of(dir.file(c.made)), 0755u) << c.path;
        EXPECT_FALSE(dir.exists(c.not_made)) << c.path;
    }
    umask(old);

    std::string too_long = dir.path() + "/" + std::string(300, 'd') + "/f";
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_log_dir_if_not_exist(too_long.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create directory: " + too_long + "\n");
}

}  // namespace
