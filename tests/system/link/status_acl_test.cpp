// The availability status against a broker's access rules: the shipped example lets the
// machine say it is online and a phone app read it; rules that leave the status out make
// the daemon say, once, that the broker refused it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/daemon.h"
#include "support/poll.h"
#include "support/spawn.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kId = "RC010100000001";
constexpr const char* kMachinePassword = "machine-pw";
constexpr const char* kPhone = "phone-anna";
constexpr const char* kPhonePassword = "phone-pw";
constexpr const char* kRefused =
    "[ERROR] Publish to dev2app/RC010100000001/status refused by the broker: Not authorized (0x87)";

struct AclCase {
    const char* name;
    std::string acl;  // the access rules
    bool status_seen;  // the phone reads the machine's online status
};
void PrintTo(const AclCase& c, std::ostream* os) { *os << c.name; }

class StatusAcl : public ::testing::TestWithParam<AclCase> {};

TEST_P(StatusAcl, StatusReachesTheAppOrTheRefusalIsSaid)
{
    const AclCase& c = GetParam();
    TempDir root;
    root.write("Deviceld.txt", std::string(kId) + "\n");
    root.write("acl", c.acl);
    Broker broker(Broker::Options{.extra_conf = "acl_file " + root.file("acl") + "\n",
                                  .users = {{kId, kMachinePassword}, {kPhone, kPhonePassword}}});
    ASSERT_TRUE(broker.start()) << broker.log_text();
    DaemonProcess d(root.path(), {"RCNODE_MQTT_HOST=127.0.0.1", "RCNODE_MQTT_PORT=" + std::to_string(broker.port()),
                                  std::string("RCNODE_MQTT_USER=") + kId,
                                  std::string("RCNODE_MQTT_PASSWORD=") + kMachinePassword, "RCNODE_MQTT_STATUS=on"});
    ASSERT_TRUE(poll_until([&] { return broker.subscriptions(std::string("app2dev/") + kId) >= 1; }, 10s))
        << d.log_text();

    // A refused status is said once the broker has answered it.
    if (!c.status_seen) {
        EXPECT_TRUE(poll_until([&] { return d.log_count(kRefused) >= 1; }, 5s)) << d.log_text();
    }
    // The phone app reads the fleet's status (retained: it comes at once when it is there).
    const std::vector<std::string> argv{"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                                        "-u", kPhone, "-P", kPhonePassword, "-t", "dev2app/+/status", "-v", "-C", "1",
                                        "-W", c.status_seen ? "5" : "1"};
    const pid_t sub = spawn_program("mosquitto_sub", argv, nullptr, {root.file("sub.out"), root.file("sub.err")});
    ASSERT_GT(sub, 0);
    int st = 0;
    ASSERT_TRUE(poll_until([&] { return waitpid(sub, &st, WNOHANG) == sub; }, 10s));
    const std::string got = root.read("sub.out");
    if (c.status_seen) {
        EXPECT_EQ(got.rfind(std::string("dev2app/") + kId + R"(/status {"state":"online")", 0), 0u)
            << got << root.read("sub.err") << d.log_text();
        EXPECT_EQ(d.log_count("refused by the broker"), 0) << d.log_text();
    } else {
        EXPECT_EQ(got, "") << "a status the rules deny reached the app";
        EXPECT_EQ(d.log_count(kRefused), 1) << d.log_text();
    }
    EXPECT_TRUE(d.running());
}

// The rules the documentation showed before the status existed: its reports, not its status.
const std::string kWithoutStatus = "pattern read app2dev/%u\n"
                                   "pattern write dev2app/%u\n"
                                   "pattern write %u\n"
                                   "user phone-anna\n"
                                   "topic write app2dev/RC010100000001\n"
                                   "topic read dev2app/RC010100000001/#\n"
                                   "topic read dev2app/+/status\n";

INSTANTIATE_TEST_SUITE_P(Rules, StatusAcl,
                         ::testing::Values(AclCase{"shipped_example", read_file(RCNODE_ACL_EXAMPLE), true},
                                           AclCase{"status_left_out", kWithoutStatus, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The documentation shows the example file as it stands.
TEST(StatusAclExample, DocumentationShowsTheFile)
{
    const std::string readme = read_file(RCNODE_APPS_DOC);
    const size_t at = readme.find("packaging/mosquitto-acl.example)");
    ASSERT_NE(at, std::string::npos);
    size_t line = readme.find("\n\n", at) + 2;  // the indented block after the paragraph
    std::string shown;
    while (line < readme.size()) {
        const size_t end = readme.find('\n', line);
        const std::string text = readme.substr(line, end - line);
        if (!text.empty() && text.rfind("    ", 0) != 0)
            break;
        shown += (text.empty() ? "" : text.substr(4)) + "\n";
        line = end + 1;
    }
    while (shown.ends_with("\n\n"))
        shown.pop_back();
    EXPECT_EQ(shown, read_file(RCNODE_ACL_EXAMPLE));
}

}  // namespace
