// The daemon's log: its configuration file, its directory, opening, closing and the wrappers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "common/config.h"
#include "common/log.h"
#include "support/part_test.h"
#include "support/tempdir.h"

namespace {

// The configuration the daemon writes at its first start, naming the given log file.
std::string system_text(const std::string& log_file)
{
    // The path is the only part that varies. The text has 380 bytes with the default log path,
    // which takes 37 of them; the Chinese comments count as UTF-8 bytes, not characters.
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

class LogTest : public PartTest {
protected:
    // The log is each test's to open; the settings point at the temporary root.
    LogTest() : PartTest(Start{.log = false, .board = false}) {}
    void SetUp() override
    {
        PartTest::SetUp();
        // Comes after the base class's SetUp, so that the temporary root is what the settings name
        // when the test body starts.
        use_root(root.path());
    }
    // Starts from default settings each time, so nothing but the root differs from them.
    static void use_root(const std::string& path)
    {
        Settings s;
        s.root = path;
        config_set(s);
    }
    mode_t mode_of(const std::string& path)
    {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        // Drops the file type bits and keeps the permissions with the setuid, setgid and sticky
        // bits. If stat failed, the zeroed struct gives 0 after the failure has been recorded.
        return st.st_mode & 07777;
    }
};

bool write_text(const char* path, const std::string& text)
{
    std::ofstream out(path);
    // The flush makes the write happen before the result is taken. The files under /proc report a
    // refusal only at that write, which would otherwise come in the destructor, where nobody sees
    // it.
    return bool(out << text << std::flush);
}

// A mount namespace of its own with an empty /home, as root or as an unprivileged user.
bool private_home()
{
    // Works directly with the needed privilege, as for root. Otherwise a user namespace is made
    // along with the mount namespace, which gives an ordinary user that privilege inside it.
    if (unshare(CLONE_NEWNS) != 0) {
        // Both IDs are read before unshare: in the new user namespace they show as the overflow ID
        // until the maps are written.
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        // The order matters: the kernel lets an unprivileged process write gid_map only after
        // setgroups has been denied. Each map covers one ID; for user 1000, "0 1000 1" makes that
        // user root inside the namespace.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    // Marks every mount private first, since a shared one would pass the new tmpfs on to the
    // machine's own /home.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", "/home", "tmpfs", 0, nullptr) == 0;
}

// Must differ from the child's other exit statuses, 0, 1 and 2, so that a skip is not taken for a
// failure.
constexpr int kNoPrivateHome = 77;

// What logconf_create writes with the default settings. It runs in a child whose /home is
// a private tmpfs, so nothing lands under this machine's own /home. The child's exit
// status is kNoPrivateHome where the machine allows no such namespace.
int config_written_with_default_root(std::string& text)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    // The namespace and the changed settings belong to the child alone and disappear with it. It
    // leaves through _exit, so it neither flushes stdio buffers copied from the parent nor runs
    // the parent's exit handlers.
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (!private_home())
            _exit(kNoPrivateHome);
        config_set(Settings{});
        std::error_code ec;
        std::filesystem::create_directories(settings().root, ec);
        // Keeps the line that logconf_create prints out of the test's own output.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        if (logconf_create() != 0)
            _exit(1);
        const std::string written = read_file(root_path("zlog.conf"));
        const bool sent = write(fds[1], written.data(), written.size()) == ssize_t(written.size());
        _exit(sent ? 0 : 2);
    }
    // The parent must give up its write end, or read would never report the end of the data. If
    // fork failed, this closes the last writer, the loop ends at once and the check on pid returns
    // -1.
    close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    // Waits only after the pipe is drained, so the child cannot hang on a full pipe. A child ended
    // by a signal counts as a failure too.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(LogText, IsTheSystemsTextWithTheDefaultRoot)
{
    std::string text;
    const int status = config_written_with_default_root(text);
    // A machine that forbids the namespace skips the test; any other nonzero status fails it.
    if (status == kNoPrivateHome)
        GTEST_SKIP() << "no private mount namespace for /home on this machine";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(text, system_text("/home/orangepi/car/master/log/log.log"));
    EXPECT_EQ(text.size(), 380u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
}

TEST_F(LogTest, FirstStartWritesTheConfigurationAndOpensTheLog)
{
    // With no mask, the modes checked below come from the daemon's own calls and not from the
    // shell that started the test. The mask is restored before the first assertion that could
    // leave the test early.
    mode_t old = umask(0);
    testing::internal::CaptureStdout();
    int created = logconf_create();
    std::string out = testing::internal::GetCapturedStdout();
    int opened = logprject_Init();
    umask(old);

    EXPECT_EQ(created, 0);
    EXPECT_EQ(out, "zlog.conf has been created.\n");
    std::string text = root.read("zlog.conf");
    EXPECT_EQ(text, system_text(root.file("log/log.log")));
    // Takes the 37 bytes of the default log path away from 380 and adds the length of this root's
    // path.
    EXPECT_EQ(text.size(), 380 - 37 + root.file("log/log.log").size());
    ASSERT_EQ(opened, 0);
    EXPECT_EQ(mode_of(root.file("log")), 0755u);
    EXPECT_EQ(mode_of(root.file("log/log.log")), 0600u);

    my_zlog_info("电压 %.2f V", 11.5);
    // Closes the log before reading it, so that buffered lines have reached the file.
    my_log_close();
    EXPECT_TRUE(std::regex_match(root.read("log/log.log"),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] 电压 11\.50 V\n)")))
        << root.read("log/log.log");
}

TEST_F(LogTest, MissingRootCannotTakeTheConfiguration)
{
    use_root(root.file("missing"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(logconf_create(), 1);
    std::string err = testing::internal::GetCapturedStderr();
    // The system's line, then the path and the variable that named it.
    EXPECT_EQ(err, std::string("Failed to create zlog.conf: ") + strerror(ENOENT) + "\nrcnode: cannot create " +
                       root.file("missing/zlog.conf") + ": RCNODE_ROOT=" + root.file("missing") +
                       " must be an existing directory the daemon can write\n");
    // The failed call must not have created the missing root on its way.
    EXPECT_FALSE(root.exists("missing"));
}

TEST_F(LogTest, SecondStartKeepsAnEditedConfiguration)
{
    // The rule starts at level info, so the debug line below is left out, and the short format
    // makes the expected log exact, with no timestamp.
    const std::string edited =
        "[formats]\nshort = \"%v|%m%n\"\n[rules]\nmy_log.info \"" + root.file("log/log.log") + "\"; short\n";
    root.write("zlog.conf", edited);
    testing::internal::CaptureStdout();
    EXPECT_EQ(logconf_create(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "zlog.conf already exists.\n");
    EXPECT_EQ(root.read("zlog.conf"), edited);

    ASSERT_EQ(logprject_Init(), 0);
    my_zlog_debug("below the edited level");
    my_zlog_warn("kept");
    my_log_close();
    EXPECT_EQ(root.read("log/log.log"), "warn|kept\n");
}

// The root folder is the desktop user's: what it puts there must not choose where root
// writes. Each attack leaves the place it aims at (standing for /etc/cron.d) untouched,
// and the log goes to standard error with one line naming what was not used.
struct RootAttack {
    const char* name;
    const char* said;  // in the error line; @ stands for the root, % for the place aimed at
    void (*plant)(const TempDir& root, const std::string& aimed);
    // Only the last entry sets this; the others take the default.
    bool root_through_link = false;  // the daemon's root is <root>/linked, a link to <root>
};
void PrintTo(const RootAttack& c, std::ostream* os) { *os << c.name; }

// A configuration whose rule writes a cron line, as the red team's did.
void plant_conf(const TempDir& root, const std::string& aimed, uid_t owner, mode_t mode)
{
    // The rule names a file x in the aimed folder. Had the configuration been used, that file
    // would exist and the check for an empty folder would fail.
    root.write("zlog.conf", "[global]\nfile perms = 644\n[formats]\ncron = \"* * * * * root sh -c id%n\"\n[rules]\n"
                            "my_log.* \"" + aimed + "/x\"; cron\n");
    // Owner 0 leaves the file with the user running the test, so only the entry that gives the
    // file away needs root.
    if (owner != 0) {
        ASSERT_EQ(chown(root.file("zlog.conf").c_str(), owner, owner), 0);
    }
    // Sets the mode explicitly, because a usual umask of 022 would have taken the group's write
    // bit out of 0664.
    ASSERT_EQ(chmod(root.file("zlog.conf").c_str(), mode), 0);
}

const RootAttack kRootAttacks[] = {
    {"conf_of_the_desktop_user", "[ERROR] log configuration not used: @/zlog.conf belongs to uid 65534, not to root",
     [](const TempDir& r, const std::string& a) { plant_conf(r, a, 65534, 0644); }},
    {"conf_writable_by_group", "[ERROR] log configuration not used: @/zlog.conf is writable by group or others",
     [](const TempDir& r, const std::string& a) { plant_conf(r, a, 0, 0664); }},
    {"conf_a_link", "[ERROR] log configuration not used: @/zlog.conf is a symbolic link",
     [](const TempDir& r, const std::string& a) {
         plant_conf(r, a, 0, 0644);
         // The file is moved aside first, since symlink fails if the name is taken. Its mode is
         // the ordinary 0644, which leaves the link as the one thing to object to.
         ASSERT_EQ(rename(r.file("zlog.conf").c_str(), r.file("mine.conf").c_str()), 0);
         ASSERT_EQ(symlink(r.file("mine.conf").c_str(), r.file("zlog.conf").c_str()), 0);
     }},
    {"log_folder_a_link", "[ERROR] log folder not used: @/log is a symbolic link",
     [](const TempDir& r, const std::string& a) { ASSERT_EQ(symlink(a.c_str(), r.file("log").c_str()), 0); }},
    {"log_folder_of_the_desktop_user", "[ERROR] log folder not used: @/log belongs to uid 65534, not to root",
     [](const TempDir& r, const std::string&) {
         // The mode is an ordinary 0755, so the refusal can come only from the owner.
         ASSERT_EQ(mkdir(r.file("log").c_str(), 0755), 0);
         ASSERT_EQ(chown(r.file("log").c_str(), 65534, 65534), 0);
     }},
    {"root_through_a_link", "[ERROR] log configuration not used: @ is a symbolic link",
     [](const TempDir& r, const std::string&) {
         ASSERT_EQ(symlink(r.path().c_str(), r.file("linked").c_str()), 0);
     },
     true},
};

class LogRootAttack : public LogTest, public ::testing::WithParamInterface<RootAttack> {};

// Plants one arrangement, runs the daemon's normal start and one log line, then checks three
// things: what was said, where the line went and that the aimed folder is still empty.
TEST_P(LogRootAttack, RootWritesNothingItDidNotDecide)
{
    const RootAttack& c = GetParam();
    // Recognises the entries that need chown by the uid in their expected message, so a new entry
    // with another owner needs this condition extended.
    if (geteuid() != 0 && std::string(c.said).find("uid 65534") != std::string::npos)
        GTEST_SKIP() << "giving a file away needs root";
    TempDir aimed;
    c.plant(root, aimed.path());
    const std::string daemon_root = c.root_through_link ? root.file("linked") : root.path();
    use_root(daemon_root);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int created = logconf_create();
    const int opened = logprject_Init();
    my_zlog_warn("probe");
    my_log_close();
    const std::string err = testing::internal::GetCapturedStderr();
    // The text is dropped, but the call is needed: it ends the capture, and GoogleTest allows only
    // one at a time.
    testing::internal::GetCapturedStdout();
    // A refused file or folder does not stop the start: both calls report success and the log
    // falls back to standard error.
    EXPECT_EQ(created, 0);
    ASSERT_EQ(opened, 0) << err;
    std::string said = c.said;
    // Replaces the first @ only. Every entry must contain one, as replace throws when find returns
    // npos.
    said.replace(said.find('@'), 1, daemon_root);
    EXPECT_NE(err.find(said + "; the log goes to standard error\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[WARN] probe\n"), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::is_empty(aimed.path())) << "root wrote into " << aimed.path();
    EXPECT_FALSE(root.exists("log/log.log"));
    if (c.root_through_link) {
        // The default configuration must not have been written through the link into the real
        // folder either.
        EXPECT_FALSE(root.exists("zlog.conf"));
    }
}

INSTANTIATE_TEST_SUITE_P(Attacks, LogRootAttack, ::testing::ValuesIn(kRootAttacks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, WrappersLogTheirLevelAndTheirOwnLocation)
{
    // The format prints level, file and function. The wrappers are functions, so the location is
    // theirs in log.cpp and not the caller's in this test.
    root.write("zlog.conf",
              "[formats]\nwhere = \"%V %f %U %m%n\"\n[rules]\nmy_log.* \"" + root.file("log/log.log") + "\"; where\n");
    ASSERT_EQ(logprject_Init(), 0);
    my_zlog_debug("a");
    my_zlog_info("b");
    my_zlog_notice("c");
    my_zlog_warn("d");
    my_zlog_error("e");
    my_zlog_fatal("f");  // logs only; the test goes on
    my_log_close();
    EXPECT_EQ(root.read("log/log.log"), "DEBUG log.cpp my_zlog_debug a\n"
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
    // The message brings its own line feed and the format adds another, so the pattern below
    // expects an empty line after it.
    my_zlog_debug("命令执行成功！\n");
    my_zlog_notice("n=%d", 3);
    my_zlog_fatal("last");
    my_log_close();
    my_zlog_error("after close");
    my_log_close();  // closing twice does nothing

    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
    std::string log = root.read("log/log.log");
    // The pattern must match the entire log, which also shows that the lines sent before opening
    // and after closing were dropped.
    EXPECT_TRUE(std::regex_match(log, std::regex(stamp + R"(\[DEBUG\] 命令执行成功！\n\n)" + stamp +
                                                 R"(\[NOTICE\] n=3\n)" + stamp + R"(\[FATAL\] last\n)")))
        << log;
}

TEST_F(LogTest, InitFailures)
{
    // The log directory's place is taken by a file.
    root.write("log", "not a directory");
    testing::internal::CaptureStderr();
    EXPECT_EQ(logprject_Init(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to create directory: " + root.file("log/") + "\nFailed to create log directory\n");
    // Logging after a failed start must do no harm; the end of the test checks that this text did
    // not reach the later log.
    my_zlog_fatal("nowhere");

    // zlog refuses the configuration; afterwards a good one opens normally.
    unlink(root.file("log").c_str());
    root.write("zlog.conf", "[global]\nstrict init = true\n[levels]\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(logprject_Init(), -2);
    std::string err = testing::internal::GetCapturedStderr();
    // Compares only the end, as zlog may print messages of its own before it.
    EXPECT_TRUE(err.ends_with("zlog init failed\n")) << err;
    my_zlog_fatal("nowhere");

    // The refused file has to go first, because logconf_create keeps a configuration that already
    // exists.
    unlink(root.file("zlog.conf").c_str());
    testing::internal::CaptureStdout();
    ASSERT_EQ(logconf_create(), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(logprject_Init(), 0);
    my_zlog_info("now");
    my_log_close();
    std::string log = root.read("log/log.log");
    EXPECT_TRUE(log.ends_with("[INFO] now\n")) << log;
    EXPECT_EQ(log.find("nowhere"), std::string::npos);
}

TEST_F(LogTest, CreatesEveryDirectoryOnTheWayToTheFile)
{
    struct Case {
        const char* path;  // under the temporary directory
        const char* made;  // a directory that must now exist
        const char* not_made;  // a name that must not exist
    };
    // The first and third paths share a/b, so the third also covers directories that are already
    // there.
    const Case cases[] = {
        {"/a/b/c/file.log", "a/b/c", "a/b/c/file.log"},
        {"/x/y/", "x", "x/y"},  // a final "/" is the end of the path
        {"/a/b/other/f", "a/b/other", "a/b/other/f"},
    };
    // A fixed mask makes the expected 0755 independent of the one the test was started with.
    mode_t old = umask(022);
    for (const Case& c : cases) {
        EXPECT_EQ(create_log_dir_if_not_exist((root.path() + c.path).c_str()), 0) << c.path;
        EXPECT_EQ(mode_of(root.file(c.made)), 0755u) << c.path;
        EXPECT_FALSE(root.exists(c.not_made)) << c.path;
    }
    umask(old);

    // A name of 300 characters is over the 255 bytes Linux allows for one path component, and the
    // path as a whole is over 256 bytes.
    std::string too_long = root.path() + "/" + std::string(300, 'd') + "/f";
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_log_dir_if_not_exist(too_long.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create directory: " + too_long + "\n");
}

}  // namespace
