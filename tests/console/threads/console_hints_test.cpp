// The scriptable console never leaves the user guessing: watch says what it waits for
// when no report comes, send raw warns of a message the daemon will not act on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "console_run.h"
#include "support/broker.h"
#include "support/count.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kId = "RC010100000001";

TEST(ConsoleHints, WatchWithoutReportsSaysOnceWhatItWaitsFor)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    // No daemon: watch waits; killed at the deadline, well after the notice.
    ConsoleRun r = run_console({"--id", kId, "watch", "--count", "1"}, broker.daemon_env(), 6s);
    EXPECT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(count_of(r.err, std::string("waiting for dev2app/") + kId), 1) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(ConsoleHints, SendRawWarnsOfWhatTheDaemonNeedsAndStillSends)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    struct Case {
        const char* json;
        const char* warning;  // nullptr: none
    } cases[] = {
        {R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":120}}})", "pin_setctrl"},
        {R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":120},"pin_setctrl":{}}})", nullptr},
    };
    for (const Case& c : cases) {
        ConsoleRun r = run_console({"--id", kId, "send", "raw", c.json}, broker.daemon_env(), 10s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("app2dev/") + kId + " " + c.json + "\n");
        if (c.warning) {
            EXPECT_NE(r.err.find("warning:"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

}  // namespace
