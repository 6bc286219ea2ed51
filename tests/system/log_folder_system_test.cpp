// The running daemon's log while commands flow: a log folder removed is made again at
// the next line; a link planted at the log file is refused, its target untouched, and the
// daemon goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/broker.h"
#include "support/daemon.h"
#include "support/daemon_rig.h"
#include "support/poll.h"
#include "support/scenario.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(DaemonLog, SurvivesItsFolderAndRefusesALink)
{
    DaemonRig rig;
    ASSERT_TRUE(rig.start());
    const TempDir& root = rig.root;
    DaemonProcess& d = *rig.daemon;
    TestClient& app = rig.app;
    const std::string topic = "app2dev/RC010100000001";
    const std::string log = root.file("log/log.log");
    // Commands flow until the log holds the text: each command logs a line.
    auto logged_after_commands = [&](const std::string& payload) {
        return poll_until(
            [&] {
                app.publish(topic, payload);
                return fs::exists(log) && read_file(log).find("进入pwm控制") != std::string::npos;
            },
            10s, 50ms);
    };
    ASSERT_TRUE(logged_after_commands(drive_command(1, 60))) << d.stderr_text();

    fs::remove_all(root.file("log"));
    ASSERT_TRUE(logged_after_commands(drive_command(1, 60))) << d.stderr_text();
    EXPECT_EQ(mode_of(root.file("log")), 0755u);
    EXPECT_EQ(mode_of(log), 0600u);

    // Whoever owns the root plants a link to a file of root's; a command carries a line feed.
    TempDir elsewhere;
    elsewhere.write("secret", "root's own\n");
    ASSERT_EQ(::unlink(log.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.file("secret").c_str(), log.c_str()), 0);
    const std::string refusal = "refusing to write through the symbolic link " + log;
    EXPECT_TRUE(poll_until(
        [&] {
            app.publish(topic, drive_command(1, 60) + "\n* * * * * root touch /tmp/pwned");
            return d.stderr_text().find(refusal) != std::string::npos;
        },
        10s, 50ms))
        << d.stderr_text();
    EXPECT_TRUE(read_file(elsewhere.file("secret")) == "root's own\n") << "the link's target was written";
    EXPECT_TRUE(d.running());

    ASSERT_EQ(::unlink(log.c_str()), 0);
    EXPECT_TRUE(logged_after_commands(drive_command(1, 60))) << d.stderr_text();
    EXPECT_TRUE(read_file(elsewhere.file("secret")) == "root's own\n") << "the link's target was written";
}

}  // namespace
