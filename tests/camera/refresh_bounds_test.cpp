// A thousand refresh commands (250 outside RCNODE_SOAK=1), each finding two browser
// windows, leave no process behind: the window search, the per-window children and their
// helpers are all reaped, while every window is still refreshed. Commands run for real
// against a stand-in xdotool.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "identity/judg.h"
#include "mqtt/mqtt.h"
#include "platform/sim.h"
#include "support/part_test.h"
#include "support/poll.h"
#include "support/proc.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kRefresh = R"({"head":{"message_type":2},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})";

int lines(const std::string& text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// gStart 0 after the reset: no command is stale. The log opens with the test's settings.
class RefreshBounds : public PartTest {
protected:
    RefreshBounds() : PartTest(Start{.log = false}) {}
};

TEST_F(RefreshBounds, AThousandRefreshCommandsLeaveNoZombie)
{
    TempDir bin;
    // Two windows; each activation appends one line (short appends do not interleave).
    bin.write("xdotool", "#!/bin/sh\nif [ \"$1\" = search ]; then printf '62914561\\n62914570\\n'; exit 0; fi\n"
                         "echo \"$3\" >> " +
                             bin.file("activations") + "\n");
    ASSERT_EQ(::chmod(bin.file("xdotool").c_str(), 0755), 0);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
    Settings s;
    s.desktop_user = "pilot";
    ASSERT_TRUE(root.open_log(s));
    sim::run_commands(true);

    const int refreshes = soak_or(250, 1000);
    std::string payload = kRefresh;
    mosquitto_message m{};
    m.payload = payload.data();
    m.payloadlen = static_cast<int>(payload.size());
    testing::internal::CaptureStdout();  // one "Executing in child process" line per window
    for (int i = 0; i < refreshes; ++i)
        on_message(nullptr, nullptr, &m);
    const std::string out = testing::internal::GetCapturedStdout();

    // Every refresh has returned: nothing of the daemon's is left to reap, finished or not.
    EXPECT_TRUE(zombie_children(getpid()).empty());
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(lines(out), 2 * refreshes);
    // The detached activations finish on their own.
    EXPECT_TRUE(poll_until([&] { return lines(bin.read("activations")) == 2 * refreshes; }, 30s))
        << lines(bin.read("activations"));

    sim::run_commands(false);
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("XAUTHORITY");
}

}  // namespace
