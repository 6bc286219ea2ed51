// The running daemon's log while commands flow: a log folder removed is made again at
// the next line; a link planted at the log file is refused, its target untouched, and the
// daemon goes on; the folder kept within its budget.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

// With a budget of 1 MiB, several times that in commands: the folder never holds more,
// and the newest command's lines are in the live file.
TEST(DaemonLog, KeepsItsFolderWithinTheBudget)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    TempDir root;
    root.write("Deviceld.txt", "RC010100000001\n");
    std::vector<std::string> env = broker.daemon_env();
    env.push_back("RCNODE_LOG_MAX_MB=1");
    DaemonProcess d(root.path(), env);
    const std::string topic = "app2dev/RC010100000001";
    ASSERT_TRUE(poll_until([&] { return broker.subscriptions(topic) > 0; }, 10s)) << d.log_text();
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    const std::string log = root.file("log/log.log");
    auto folder_bytes = [&] {
        uintmax_t total = 0;
        for (const auto& e : fs::directory_iterator(root.file("log")))
            total += e.is_regular_file() ? e.file_size() : 0;
        return total;
    };
    ASSERT_TRUE(poll_until(
        [&] {
            app.publish(topic, drive_command(1, 60));
            return fs::exists(log) && read_file(log).find("进入pwm控制") != std::string::npos;
        },
        10s, 50ms))
        << d.stderr_text();
    uintmax_t most = 0;
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 250; ++i)
            app.publish(topic, drive_command(1, 60));
        std::this_thread::sleep_for(20ms);
        most = std::max(most, folder_bytes());
    }
    // The last command carries a val no other did.
    EXPECT_TRUE(poll_until(
        [&] {
            app.publish(topic, drive_command(1, 77));
            return read_file(log).find("valTemp:77") != std::string::npos;
        },
        10s, 50ms));
    most = std::max(most, folder_bytes());
    EXPECT_LE(most, uintmax_t{1} << 20);
    EXPECT_GT(most, uintmax_t{1} << 19) << "the commands did not fill the budget";
    EXPECT_TRUE(d.running());
}

}  // namespace
