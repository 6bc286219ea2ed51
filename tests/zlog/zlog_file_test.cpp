// Log files: permissions, size rotation, daily rollover, and the engine's life cycle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "zlog/zlog_fixture.h"

namespace {

// Runs the engine on real files in the test's directory and checks what is left on disk. A test
// writes a configuration, starts the engine, logs through the category t and reads the files back,
// often while the engine is still open. set_time moves the clock that decides on day rollover, so
// it has to come before the call that should see the new day. The engine is one per process and
// refuses a second zlog_init while open, so a test that starts it again must call zlog_fini in
// between.
class ZlogFile : public ZlogTest {
protected:
    // One rule "t.*" writing "%m%n" to log.log with the given text after the path.
    void open_log(const std::string& global, const std::string& after_path = "")
    {
        // The pieces are joined as they are: global needs its own newline at the end, and
        // after_path its leading comma. ", 35 * 2" gives a rule ending in log.log", 35 * 2; m.
        dir.write("zlog.conf", "[global]\n" + global + "[formats]\nm = \"%m%n\"\n[rules]\nt.* \"" +
                                   dir.file("log.log") + "\"" + after_path + "; m\n");
        ASSERT_EQ(zlog_init(dir.file("zlog.conf").c_str()), 0);
        t = zlog_get_category("t");
        ASSERT_NE(t, nullptr);
    }
    void log(const std::string& text) { zlog(t, "f.cpp", 5, "fn", 2, 1, ZLOG_LEVEL_INFO, "%s", text.c_str()); }
    // Returns the permission bits with setuid, setgid and sticky. When stat fails, the failure is
    // recorded and the result is 0.
    mode_t mode_of(const std::string& name)
    {
        struct stat st {};
        EXPECT_EQ(stat(dir.file(name).c_str(), &st), 0) << name;
        return st.st_mode & 07777;
    }

    zlog_category_t* t = nullptr;
};

TEST_F(ZlogFile, PermissionsIgnoreTheUmask)
{
    struct Case {
        const char* global;
        mode_t umask_value;
        mode_t mode;
    };
    // The 640 case tells most: under umask 0077 a plain creation would leave 0600, so the engine
    // has to set the mode itself.
    const Case cases[] = {
        {"", 0000, 0600},  // zlog's default
        {"file perms = 600\n", 0000, 0600},
        {"file perms = 640\n", 0077, 0640},
        {"file perms = 0644\n", 0022, 0644},
    };
    for (const Case& c : cases) {
        // Removes the last case's file, so that the mode seen is that of a newly created one.
        unlink(dir.file("log.log").c_str());
        // The umask belongs to the whole process, so it is changed only around the start. That is
        // enough, as zlog_init already creates the file: its mode is read without a line logged.
        mode_t old = umask(c.umask_value);
        open_log(c.global);
        umask(old);
        EXPECT_EQ(mode_of("log.log"), c.mode) << c.global;
        zlog_fini();
    }
}

TEST_F(ZlogFile, AppendsToAnExistingFile)
{
    dir.write("log.log", "earlier\n");
    open_log("");
    log("later");
    zlog_fini();
    EXPECT_EQ(dir.read("log.log"), "earlier\nlater\n");
}

// Lines of 10 bytes ("line 0001\n"); the limit holds three of them.
TEST_F(ZlogFile, RotatesBySizeKeepingNumberedArchives)
{
    open_log("", ", 35 * 2");
    for (int i = 1; i <= 10; ++i) {
        char text[16];
        snprintf(text, sizeof text, "line %04d", i);
        log(text);
    }
    zlog_fini();
    EXPECT_EQ(dir.read("log.log"), "line 0010\n");
    EXPECT_EQ(dir.read("log.log.1"), "line 0007\nline 0008\nline 0009\n");
    EXPECT_EQ(dir.read("log.log.2"), "line 0004\nline 0005\nline 0006\n");
    EXPECT_FALSE(dir.exists("log.log.3"));
    // This file was created by a rotation, not at the start, and must have the same mode.
    EXPECT_EQ(mode_of("log.log"), 0600u);
}

// Lines held and written together still rotate where each would alone.
TEST_F(ZlogFile, HeldLinesRotateAsIfWrittenOneByOne)
{
    open_log("", ", 35 * 2");
    zlog_thread_hold();
    for (int i = 1; i <= 10; ++i) {
        char text[16];
        snprintf(text, sizeof text, "line %04d", i);
        log(text);
    }
    // The ten lines are 100 bytes, so an archive here would mean they had not been held.
    EXPECT_FALSE(dir.exists("log.log.1")) << "held lines were written";
    zlog_thread_release();
    zlog_fini();
    EXPECT_EQ(dir.read("log.log"), "line 0010\n");
    EXPECT_EQ(dir.read("log.log.1"), "line 0007\nline 0008\nline 0009\n");
    EXPECT_EQ(dir.read("log.log.2"), "line 0004\nline 0005\nline 0006\n");
    EXPECT_FALSE(dir.exists("log.log.3"));
}

TEST_F(ZlogFile, SizeRotationWithoutCountKeepsEveryArchive)
{
    // Two lines fill the limit of 20 exactly and stay together: a file may reach the limit but not
    // pass it. Five lines thus give two archives and one line in the live file.
    open_log("", ", 20");
    for (int i = 1; i <= 5; ++i)
        log("line 000" + std::to_string(i));
    zlog_fini();
    EXPECT_EQ(dir.read("log.log"), "line 0005\n");
    EXPECT_EQ(dir.read("log.log.1"), "line 0003\nline 0004\n");
    EXPECT_EQ(dir.read("log.log.2"), "line 0001\nline 0002\n");
    EXPECT_FALSE(dir.exists("log.log.3"));
}

TEST_F(ZlogFile, DayRolloverArchivesAndRemovesOldDays)
{
    // Kept for 3 days: on 2024-03-10 the archives of 03-07 and later stay.
    for (const char* name : {"log.log.20240229", "log.log.20240306", "log.log.20240307", "log.log.20240307.1",
                             "log.log.20240309", "log.log.1", "other.log.20240101", "log.log.2024030"})
        dir.write(name, "old\n");
    // Set before the engine starts, because the start itself already removes old archives; the
    // checks below come before the first line.
    set_time(2024, 3, 10, 23, 59);
    open_log("", ", 3D");
    EXPECT_FALSE(dir.exists("log.log.20240229"));
    EXPECT_FALSE(dir.exists("log.log.20240306"));
    EXPECT_TRUE(dir.exists("log.log.20240307"));
    EXPECT_TRUE(dir.exists("log.log.20240307.1"));

    log("tenth a");
    log("tenth b");
    // One minute later is enough: the date counts, not 24 hours. The next line first moves the
    // file to the archive of the 10th, and with the 11th as today the oldest day kept becomes the
    // 8th, so both archives of the 7th go.
    set_time(2024, 3, 11, 0, 0);
    log("eleventh");
    // The engine is still open here, so a line must be in its file by the time the call returns.
    EXPECT_EQ(dir.read("log.log.20240310"), "tenth a\ntenth b\n");
    EXPECT_EQ(dir.read("log.log"), "eleventh\n");
    EXPECT_EQ(mode_of("log.log"), 0600u);
    EXPECT_FALSE(dir.exists("log.log.20240307"));
    EXPECT_FALSE(dir.exists("log.log.20240307.1"));
    EXPECT_TRUE(dir.exists("log.log.20240309"));
    // Not day archives of this file.
    EXPECT_TRUE(dir.exists("log.log.1"));
    EXPECT_TRUE(dir.exists("other.log.20240101"));
    EXPECT_TRUE(dir.exists("log.log.2024030"));

    // Days without lines leave no archive; an archive already there is never overwritten.
    dir.write("log.log.20240311", "from an earlier run\n");
    // The live file still holds the line of the 11th and is archived under that day, not under the
    // 13th. That name is taken, so it gets ".1". Three days before the 14th is the 11th, so the
    // archive of the 10th goes and both of the 11th stay.
    set_time(2024, 3, 14);
    log("fourteenth");
    EXPECT_EQ(dir.read("log.log.20240311"), "from an earlier run\n");
    EXPECT_EQ(dir.read("log.log.20240311.1"), "eleventh\n");
    EXPECT_EQ(dir.read("log.log"), "fourteenth\n");
    EXPECT_FALSE(dir.exists("log.log.20240310"));
    EXPECT_FALSE(dir.exists("log.log.20240312"));
}

TEST_F(ZlogFile, FileRemovedByHandIsCreatedAgain)
{
    open_log("");
    log("one");
    // The open descriptor still leads to the removed file, so "two" would vanish with it unless
    // the engine noticed that the path is gone.
    ASSERT_EQ(unlink(dir.file("log.log").c_str()), 0);
    log("two");
    // After a rename the old descriptor would write on into moved.log; "three" must go to a new
    // file at the configured path.
    ASSERT_EQ(rename(dir.file("log.log").c_str(), dir.file("moved.log").c_str()), 0);
    log("three");
    zlog_fini();
    EXPECT_EQ(dir.read("moved.log"), "two\n");
    EXPECT_EQ(dir.read("log.log"), "three\n");
    EXPECT_EQ(mode_of("log.log"), 0600u);
}

TEST_F(ZlogFile, FolderMovedAwayIsFollowedByTheNextLine)
{
    ASSERT_EQ(mkdir(dir.file("logs").c_str(), 0700), 0);
    dir.write("zlog.conf", "[formats]\nm = \"%m%n\"\n[rules]\nt.* \"" + dir.file("logs/log.log") + "\"; m\n");
    ASSERT_EQ(zlog_init(dir.file("zlog.conf").c_str()), 0);
    t = zlog_get_category("t");
    ASSERT_NE(t, nullptr);
    log("one");
    log("two");  // the second line finds the path unchanged
    // Moves the open file along without a change to its own name, so looking for changes to the
    // file alone would miss it.
    ASSERT_EQ(rename(dir.file("logs").c_str(), dir.file("old").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("logs").c_str(), 0700), 0);
    log("three");
    ASSERT_EQ(rename(dir.file("logs/log.log").c_str(), dir.file("logs/kept.log").c_str()), 0);
    // The link leads to the file the engine already has open, so the line goes there. A link to a
    // different file is refused, as NeverWritesThroughALinkAtItsPath checks.
    ASSERT_EQ(symlink(dir.file("logs/kept.log").c_str(), dir.file("logs/log.log").c_str()), 0);
    log("four");  // the path names the same file again, through a link
    zlog_fini();
    EXPECT_EQ(dir.read("old/log.log"), "one\ntwo\n");
    EXPECT_EQ(dir.read("logs/kept.log"), "three\nfour\n");
}

TEST_F(ZlogFile, FolderRemovedIsMadeAgainAtTheNextLine)
{
    // Made with 0700 so that the 0755 found at the end shows that the engine made the folder anew.
    ASSERT_EQ(mkdir(dir.file("logs").c_str(), 0700), 0);
    dir.write("zlog.conf", "[formats]\nm = \"%m%n\"\n[rules]\nt.* \"" + dir.file("logs/log.log") + "\"; m\n");
    // Stays in force until after "two", the line that makes the folder again. It would cut 0755
    // down to 0700, so the engine must set the folder's mode too.
    mode_t old_mask = umask(077);
    ASSERT_EQ(zlog_init(dir.file("zlog.conf").c_str()), 0);
    t = zlog_get_category("t");
    ASSERT_NE(t, nullptr);
    log("one");
    ASSERT_EQ(system(("rm -rf " + dir.file("logs")).c_str()), 0);
    log("two");
    umask(old_mask);
    EXPECT_EQ(mode_of("logs"), 0755u);
    EXPECT_EQ(mode_of("logs/log.log"), 0600u);
    EXPECT_EQ(dir.read("logs/log.log"), "two\n");
}

// A symbolic link where the engine writes: the file it points at stays as it was, the
// refusal is said on standard error, and logging goes on once the link is gone.
TEST_F(ZlogFile, NeverWritesThroughALinkAtItsPath)
{
    struct Case {
        const char* name;
        const char* link;  // where the link stands, planted after the first line
        const char* rotation;  // text after the path
    };
    // With a limit of 12, "before" and its newline take 7 bytes and the next message 20, so that
    // message forces a rotation onto log.log.1, where the link stands.
    const Case cases[] = {
        {"planted_while_running", "log.log", ""},
        {"at_a_rotated_name", "log.log.1", ", 12 * 3"},
    };
    // At the start the engine does not open: the line names the link.
    dir.write("target", "root's own\n");
    // The link is there before the start, so zlog_init itself has to fail.
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("log.log").c_str()), 0);
    dir.write("zlog.conf", "[formats]\nm = \"%m%n\"\n[rules]\nt.* \"" + dir.file("log.log") + "\"; m\n");
    testing::internal::CaptureStderr();
    EXPECT_NE(zlog_init(dir.file("zlog.conf").c_str()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("refusing to write through the symbolic link " +
                                                          dir.file("log.log")),
              std::string::npos);
    EXPECT_EQ(dir.read("target"), "root's own\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the last round's files and links; rm removes a link itself, not the file it
        // points at. The pattern needs the shell that system() starts.
        ASSERT_EQ(system(("rm -f " + dir.file("log.log*")).c_str()), 0);
        dir.write("target", "root's own\n");
        testing::internal::CaptureStderr();
        open_log("", c.rotation);
        log("before");
        // The first line created log.log, and symlink() fails on a name that exists. log.log.1
        // does not exist yet, so it needs no such step.
        if (std::string(c.link) == "log.log") {
            ASSERT_EQ(unlink(dir.file("log.log").c_str()), 0);
        }
        ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file(c.link).c_str()), 0);
        log("one line\n$ rm -rf /");
        log("two");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(dir.read("target"), "root's own\n");
        // Only a link at the live path must be reported; for the rotated name the test asks just
        // that the target stays unchanged.
        if (std::string(c.link) == "log.log") {
            EXPECT_NE(err.find("zlog: refusing to write through the symbolic link " + dir.file("log.log")),
                      std::string::npos)
                << err;
            ASSERT_EQ(unlink(dir.file("log.log").c_str()), 0);
            log("after");
            // The lines refused earlier are not written later: the new file starts with "after".
            EXPECT_EQ(dir.read("log.log"), "after\n");
        }
        zlog_fini();
    }
}

// A folder on the way that is a link (another user's folder swapped for a link to a place
// of root's) is not written through, at the start or later; nor is a file of another user
// found in place. The lines that cannot go to the file go to standard error.
TEST_F(ZlogFile, NoLinkOnTheWayAndNoFileOfAnother)
{
    struct Case {
        const char* name;
        bool at_start;  // planted before zlog_init, else after the first line
        bool foreign_file;  // a log.log of uid 65534 in place of a link
        // '@' stands for the test's directory, which is known only at run time and put in below.
        const char* said;
    };
    const Case cases[] = {
        {"linked_folder_at_start", true, false, "refusing to write through the symbolic link @/logs (on the way to "},
        {"linked_folder_while_running", false, false, "refusing to write through the symbolic link @/logs (on the way to "},
        {"foreign_file_at_start", true, true, "refusing to write to @/logs/log.log: it belongs to uid 65534"},
        {"foreign_file_while_running", false, true, "refusing to write to @/logs/log.log: it belongs to uid 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without root only the two linked-folder cases run.
        if (c.foreign_file && geteuid() != 0)
            continue;  // giving a file away needs root
        // Clears the last round. logs may be a link by now, and without a trailing slash rm takes
        // the link, not the folder behind it.
        ASSERT_EQ(system(("rm -rf " + dir.file("logs") + " " + dir.file("old") + " " + dir.file("elsewhere")).c_str()), 0);
        ASSERT_EQ(mkdir(dir.file("elsewhere").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("logs").c_str(), 0755), 0);
        dir.write("zlog.conf", "[formats]\nm = \"%m%n\"\n[rules]\nt.* \"" + dir.file("logs/log.log") + "\"; m\n");
        // Puts the obstacle in place, either before the start or between two lines. An ASSERT in
        // here leaves only the lambda, not the test.
        auto plant = [&] {
            if (c.foreign_file) {
                (void)unlink(dir.file("logs/log.log").c_str());
                // Creates a new empty file instead of changing the engine's own, so any byte found
                // in it later was written through the path.
                dir.write("logs/log.log", "");
                ASSERT_EQ(chown(dir.file("logs/log.log").c_str(), 65534, 65534), 0);
            } else {
                // Keeps the real folder under another name and lets its old path lead to
                // elsewhere, where no log.log may appear.
                ASSERT_EQ(rename(dir.file("logs").c_str(), dir.file("old").c_str()), 0);
                ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("logs").c_str()), 0);
            }
        };
        std::string said = c.said;
        said.replace(said.find('@'), 1, dir.path());
        testing::internal::CaptureStderr();
        if (c.at_start) {
            plant();
            EXPECT_NE(zlog_init(dir.file("zlog.conf").c_str()), 0);
        } else {
            ASSERT_EQ(zlog_init(dir.file("zlog.conf").c_str()), 0);
            t = zlog_get_category("t");
            log("one");
            plant();
            log("two");
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(said), std::string::npos) << err;
        EXPECT_FALSE(dir.exists("elsewhere/log.log"));
        if (c.foreign_file) {
            EXPECT_EQ(dir.read("logs/log.log"), "");
        }
        // When the start fails no line is logged, so only the later cases have a "two" that must
        // turn up on standard error.
        if (!c.at_start) {
            EXPECT_NE(err.find("two\n"), std::string::npos) << err;
        }
        // Also runs after a failed zlog_init, so it has to cope with an engine that is not open.
        zlog_fini();
    }
}

// A relative path cannot be watched (it follows the working folder): every line checks it.
TEST_F(ZlogFile, RelativePathRemovedByHandIsCreatedAgain)
{
    // With a null buffer getcwd allocates the result, which is freed below.
    char* here = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    dir.write("zlog.conf", "[formats]\nm = \"%m%n\"\n[rules]\nt.* \"rel.log\"; m\n");
    ASSERT_EQ(zlog_init(dir.file("zlog.conf").c_str()), 0);
    t = zlog_get_category("t");
    log("one");
    ASSERT_EQ(unlink(dir.file("rel.log").c_str()), 0);
    log("two");
    zlog_fini();
    // The working folder belongs to the whole process, so it is put back for later tests, but only
    // after zlog_fini, as the log's path depends on it until then.
    EXPECT_EQ(chdir(here), 0);
    std::free(here);
    EXPECT_EQ(dir.read("rel.log"), "two\n");
}

TEST_F(ZlogFile, RestartOnALaterDayArchivesTheEarlierLines)
{
    dir.write("log.log", "ninth\n");
    set_time(2024, 3, 9, 18);
    // Taken while the clock stands at the 9th; they become the file's access and modification
    // times. That date is the only sign of the day its lines belong to, and it must give the
    // archive its name.
    timespec times[2] = {now(), now()};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("log.log").c_str(), times, 0), 0);
    set_time(2024, 3, 10, 8);
    open_log("", ", 30D");
    log("tenth");
    EXPECT_EQ(dir.read("log.log.20240309"), "ninth\n");
    EXPECT_EQ(dir.read("log.log"), "tenth\n");
}

TEST_F(ZlogFile, LifeCycle)
{
    EXPECT_EQ(zlog_get_category("t"), nullptr);  // before init
    open_log("");
    zlog_category_t* first = t;
    // Asking again for a name gives the same pointer, not a second category.
    EXPECT_EQ(zlog_get_category("t"), first);
    EXPECT_EQ(zlog_get_category(""), nullptr);
    EXPECT_EQ(zlog_get_category("a.b"), nullptr);

    testing::internal::CaptureStderr();
    EXPECT_EQ(zlog_init(dir.file("zlog.conf").c_str()), -1);  // twice without fini
    EXPECT_NE(testing::internal::GetCapturedStderr().find("already"), std::string::npos);

    // A name that no rule matches still gets a category; what is logged to it goes nowhere, even
    // at the fatal level, as the file's final content shows.
    zlog_category_t* other = zlog_get_category("unmatched");
    ASSERT_NE(other, nullptr);
    zlog(other, "f.cpp", 5, "fn", 2, 1, ZLOG_LEVEL_FATAL, "nowhere");
    log("one");
    zlog_fini();
    log("after fini");  // a category kept past fini writes nothing
    EXPECT_EQ(zlog_get_category("t"), nullptr);
    zlog_fini();  // twice is harmless

    ASSERT_EQ(zlog_init(dir.file("zlog.conf").c_str()), 0);
    // The pointer outlives zlog_fini and works again after the next start, so code that keeps it
    // need not ask anew.
    EXPECT_EQ(zlog_get_category("t"), first);
    log("two");
    zlog_fini();
    EXPECT_EQ(dir.read("log.log"), "one\ntwo\n");
}

TEST_F(ZlogFile, NullPathUsesTheEnvironmentOrStandardOutput)
{
    dir.write("env.conf", "[formats]\nm = \"env %m%n\"\n[rules]\nt.* \"" + dir.file("env.log") + "\"; m\n");
    setenv("ZLOG_CONF_PATH", dir.file("env.conf").c_str(), 1);
    ASSERT_EQ(zlog_init(nullptr), 0);
    zlog(zlog_get_category("t"), "f.cpp", 5, "fn", 2, 1, ZLOG_LEVEL_INFO, "a");
    zlog_fini();
    EXPECT_EQ(dir.read("env.log"), "env a\n");

    // Has to be unset before the next start, or the null path would lead to env.conf again.
    unsetenv("ZLOG_CONF_PATH");
    ASSERT_EQ(zlog_init(nullptr), 0);
    testing::internal::CaptureStdout();
    // 9 is the length of "src/f.cpp" and 77 the line number, which must both show in the output.
    zlog(zlog_get_category("any"), "src/f.cpp", 9, "fn", 2, 77, ZLOG_LEVEL_NOTICE, "b");
    std::string out = testing::internal::GetCapturedStdout();
    // Compares only the end, from the level on; what stands before it is left open.
    EXPECT_TRUE(out.ends_with(" NOTICE [" + std::to_string(getpid()) + ":src/f.cpp:77] b\n")) << out;
}

}  // namespace
