// What start-up says on standard error before the log can help: a root that cannot
// take the log, the ID file it waits for, and a failed audio source command.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/count.h"
#include "support/daemon.h"
#include "support/poll.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace {

// Tries a root with a percent sign and one of 1 + 243 = 244 characters. Both must end with status
// 64, and rfind from position 0 checks that the message stands at the very start of standard
// error.
TEST(StartupStderr, RootTheLogCannotFollowIsABadSetting)
{
    TempDir dir;
    for (const std::string& root : {dir.file("100%"), "/" + std::string(243, 'r')}) {
        DaemonProcess d(root);
        EXPECT_EQ(d.wait_exit(10s), 64) << root;
        EXPECT_EQ(d.stderr_text().rfind("rcnode: bad setting RCNODE_ROOT=\"" + root + "\": ", 0), 0u)
            << d.stderr_text();
    }
    // The refusal must come before anything is created at that path.
    EXPECT_FALSE(dir.exists("100%"));
}

// Unlike a root refused as a setting, this one passes that check and fails when zlog.conf is
// created in it, hence status 1.
TEST(StartupStderr, MissingRootNamesThePathAndTheVariable)
{
    TempDir dir;
    const std::string root = dir.file("missing");
    DaemonProcess d(root);
    EXPECT_EQ(d.wait_exit(10s), 1);
    EXPECT_NE(d.stderr_text().find("rcnode: cannot create " + root + "/zlog.conf: RCNODE_ROOT=" + root),
              std::string::npos)
        << d.stderr_text();
}

// Takes one daemon through a missing, an empty and then a valid ID file; the notice on standard
// error must come once although the log repeats its own line.
TEST(StartupStderr, SaysOnceWhichIdFileItWaitsFor)
{
    TempDir root;
    DaemonProcess d(root.path());
    const std::string missing = "rcnode: waiting for the device ID file " + root.file("Deviceld.txt") + " (missing)\n";
    // Two rounds of the wait, one line.
    ASSERT_TRUE(poll_until([&] { return d.log_count("打开失败，等待中...") >= 2; }, 10s)) << d.log_text();
    EXPECT_EQ(count_of(d.stderr_text(), missing), 1) << d.stderr_text();

    // Empty next: the wait goes on, still without a second line.
    root.write("Deviceld.txt", "");
    // Seeing the new log text first proves that the daemon has met the empty file. The count then
    // uses only the start of the notice, so a second one ending in "(empty)" would be caught too.
    ASSERT_TRUE(d.wait_for_log("文件为空，等待中...", 5s)) << d.log_text();
    EXPECT_EQ(count_of(d.stderr_text(), "rcnode: waiting for"), 1) << d.stderr_text();

    // A valid ID ends the wait, and start-up completes in the same process.
    root.write("Deviceld.txt", "RC010100000001\n");
    EXPECT_TRUE(d.wait_for_log("程序初始化成功", 10s)) << d.log_text();
}

TEST(StartupStderr, EmptyIdFileIsNamedAsEmpty)
{
    TempDir root;
    root.write("Deviceld.txt", "");
    DaemonProcess d(root.path());
    const std::string empty = "rcnode: waiting for the device ID file " + root.file("Deviceld.txt") + " (empty)\n";
    // The daemon keeps waiting and does not exit, so standard error is polled while it runs.
    EXPECT_TRUE(poll_until([&] { return d.stderr_text().find(empty) != std::string::npos; }, 5s)) << d.stderr_text();
}

TEST(StartupStderr, FailingAudioCommandWarnsWithTheWaitStatusAndStartUpGoesOn)
{
    TempDir root;
    root.write("Deviceld.txt", "RC010100000001\n");
    DaemonProcess d(root.path(), {"RCNODE_SIM_SHELL=fail"});
    ASSERT_TRUE(d.wait_for_log("程序初始化成功", 10s)) << d.log_text();
    // 256 is the raw wait status of a command that exited with 1, since the exit code sits in the
    // second byte: 1 * 256.
    EXPECT_EQ(d.log_count("[WARN] 命令执行失败，返回状态码: 256"), 1) << d.log_text();
    EXPECT_EQ(d.log_count("命令执行成功"), 0) << d.log_text();
}

}  // namespace
