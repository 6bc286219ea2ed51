// Where start-up stops, told by the exit status, for each step that can fail on the
// simulated board, and for a bad setting.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace {

// Which of the daemon's outputs must hold the expected texts.
enum class Where { Stderr, Log };

// One way for start-up to stop: how the root and environment are set up, and the status and texts
// that must come of it.
struct ExitCase {
    const char* name;
    std::function<void(const TempDir&)> prepare;  // root contents
    bool root_missing;
    std::vector<std::string> env;
    std::vector<std::string> args;
    int status;
    Where where;
    std::vector<std::string> texts;  // in this order
};

// GoogleTest finds this by its name and prints the case name in failure messages, where it would
// otherwise dump the struct's bytes.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

// Gives the root a usable ID file, so start-up does not wait for one and reaches the step under
// test.
void car_0101(const TempDir& root) { root.write("Deviceld.txt", "RC010100000001\n"); }

class ExitStatus : public ::testing::TestWithParam<ExitCase> {};

// Each case runs the daemon to its end in a fresh root, then checks the status, the texts and
// whether a log file was left.
TEST_P(ExitStatus, StopsWithTheStatusOfTheFailedStep)
{
    const ExitCase& c = GetParam();
    TempDir root;
    // A null prepare leaves the root empty.
    if (c.prepare)
        c.prepare(root);
    // The parent "missing" is not there either, so the daemon cannot simply create a file in this
    // root.
    const std::string root_path = c.root_missing ? root.file("missing/master") : root.path();

    DaemonProcess d(root_path, c.env, c.args);
    ASSERT_TRUE(d.started());
    std::optional<int> status = d.wait_exit(15s);
    // An empty status means the daemon outlived the 15 s; the assertion stops the test before
    // *status is read.
    ASSERT_TRUE(status) << "still running; log:\n" << d.log_text();
    EXPECT_EQ(*status, c.status) << "stderr:\n" << d.stderr_text() << "log:\n" << d.log_text();

    const std::string text = c.where == Where::Stderr ? d.stderr_text() : d.log_text();
    // Each search starts after the previous match, so the texts must appear in the listed order
    // and cannot overlap. A text 10 bytes long found at 40 moves the next search to 50.
    size_t at = 0;
    for (const std::string& t : c.texts) {
        size_t found = text.find(t, at);
        ASSERT_NE(found, std::string::npos) << "no \"" << t << "\" (in order) in:\n" << text;
        at = found + t.size();
    }
    // These statuses belong to stops before the log opens: no root, no log directory, or a bad
    // setting or argument. For 3 and 255 the log itself is searched above.
    if (c.status == 1 || c.status == 2 || c.status == 64) {
        EXPECT_FALSE(std::filesystem::exists(root_path + "/log/log.log")) << "the log must not be open";
    }
}

// The thread numbers count from 0, so 3 fails the fourth thread. That case also expects the
// initialisation message ahead of the error, which the first-thread case does not ask for. The
// last lambda makes the case name part of the test name, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Startup, ExitStatus,
    ::testing::Values(
        ExitCase{"RootMissing", nullptr, true, {}, {}, 1, Where::Stderr, {"Failed to create zlog.conf"}},
        ExitCase{"LogDirectoryBlocked",
                 [](const TempDir& r) {
                     car_0101(r);
                     r.write("log", "a file, not a directory");
                 },
                 false,
                 {},
                 {},
                 2,
                 Where::Stderr,
                 {"Failed to create log directory"}},
        ExitCase{"GpioSetupFails",
                 car_0101,
                 false,
                 {"RCNODE_SIM_GPIO=fail"},
                 {},
                 3,
                 Where::Log,
                 {"[FATAL] WiringPi setup failed!"}},
        ExitCase{"FirstThreadFails",
                 car_0101,
                 false,
                 {"RCNODE_TEST_FAIL_THREAD=0"},
                 {},
                 255,
                 Where::Log,
                 {"[ERROR] Failed to create thread 0", "[FATAL] 开启线程失败"}},
        ExitCase{"FourthThreadFails",
                 car_0101,
                 false,
                 {"RCNODE_TEST_FAIL_THREAD=3"},
                 {},
                 255,
                 Where::Log,
                 {"程序初始化成功", "[ERROR] Failed to create thread 3", "[FATAL] 开启线程失败"}},
        ExitCase{"BadSetting", car_0101, false, {"RCNODE_MQTT_PORT=abc"}, {}, 64, Where::Stderr, {"RCNODE_MQTT_PORT"}},
        ExitCase{"UnknownArgument", car_0101, false, {}, {"--bogus"}, 64, Where::Stderr, {"--bogus"}}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
