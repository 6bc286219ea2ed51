// A publish of many megabytes on a topic the daemon (or the dashboard) reads: the broker
// drops it for them, as their Maximum Packet Size asks, so their memory stays near its
// idle peak, and the next small message still arrives.
//
// RCNODE_TEST_FLOOD_MB sets the size of the publish (default 16), e.g. 50 or 200 to
// measure: the peak before and after is printed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/daemon.h"
#include "support/poll.h"
#include "support/scenario.h"
#include "support/spawn.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kId = "RC010100000001";
constexpr const char* kCommandTopic = "app2dev/RC010100000001";
constexpr const char* kMarker = R"({"down":{}})";
constexpr const char* kMarkerLogged = "接收到dowwnload下载";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers' own memory swamps the bound
#else
constexpr bool kSanitized = false;
#endif

// The peak resident size of a running process, in KiB (-1: unknown).
long peak_rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

size_t flood_bytes()
{
    const char* mb = std::getenv("RCNODE_TEST_FLOOD_MB");
    const long n = mb && *mb ? std::atol(mb) : 16;
    return static_cast<size_t>(std::max(n, 1L)) * 1024 * 1024;
}

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Publishes the flood, then watches the peak until the broker has dealt with it (or the
// peak has passed the bound: the publish reached the process).
long peak_through_flood(pid_t pid, const Broker& broker, TestClient& app, const std::string& topic, long bound_kib)
{
    const int dropped_before = count(broker.log_text(), "too large");
    const long idle = peak_rss_kib(pid);
    long peak = idle;
    EXPECT_TRUE(app.publish(topic, std::string(flood_bytes(), '{')));
    EXPECT_TRUE(poll_until(
        [&] {
            peak = std::max(peak, peak_rss_kib(pid));
            return count(broker.log_text(), "too large") > dropped_before || (!kSanitized && peak - idle > bound_kib);
        },
        30s, 20ms))
        << "the broker did not drop the publish\n"
        << broker.log_text().substr(0, 4096);
    return std::max(peak, peak_rss_kib(pid));
}

TEST(PacketBound, DaemonNeverHoldsAHugeCommand)
{
    TempDir root;
    root.write("Deviceld.txt", std::string(kId) + "\n");
    Broker broker;
    ASSERT_TRUE(broker.start());
    DaemonProcess d(root.path(), broker.daemon_env());
    ASSERT_TRUE(poll_until([&] { return broker.subscriptions(kCommandTopic) >= 1; }, 10s)) << d.log_text();
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    ASSERT_TRUE(publish_until(app, kCommandTopic, kMarker, [&] { return d.log_count(kMarkerLogged) >= 1; }))
        << d.log_text();
    const long idle = peak_rss_kib(d.pid());

    const long peak = peak_through_flood(d.pid(), broker, app, kCommandTopic, 2 * 1024);
    // The next small command still arrives.
    const int seen = d.log_count(kMarkerLogged);
    EXPECT_TRUE(publish_until(app, kCommandTopic, kMarker, [&] { return d.log_count(kMarkerLogged) > seen; }))
        << d.log_text();
    std::printf("daemon: idle peak %ld KiB, peak through a %zu MiB publish %ld KiB\n", idle, flood_bytes() >> 20,
                peak);
    EXPECT_EQ(d.log_count("Dropped a message of"), 0) << "the publish reached the daemon";
    if (!kSanitized) {
        EXPECT_GT(idle, 0);
        EXPECT_LE(peak - idle, 2 * 1024) << "KiB";
    }
    EXPECT_TRUE(d.running());
}

TEST(PacketBound, DashboardNeverHoldsAHugeReport)
{
    TempDir root;
    root.write("Deviceld.txt", std::string(kId) + "\n");
    Broker broker;
    ASSERT_TRUE(broker.start());
    std::vector<std::string> env = broker.daemon_env();
    env.push_back("RCNODE_ROOT=" + root.path());
    env.push_back("RCNODE_WEB_TOKEN=t0k3n-of-the-flood-test");
    const std::vector<std::string> argv{RCNODE_CONSOLE_BINARY, "--id", kId, "web", "--listen", "127.0.0.1:0"};
    const pid_t web = spawn_program(RCNODE_CONSOLE_BINARY, argv, &env, {root.file("web.out"), root.file("web.err")});
    ASSERT_GT(web, 0);
    // The fleet's reports: every dev2app/ topic.
    const std::string topics = "dev2app/#";
    if (!poll_until([&] { return broker.subscriptions(topics) >= 1; }, 10s)) {
        kill(web, SIGKILL);
        waitpid(web, nullptr, 0);
        FAIL() << "the dashboard did not subscribe\n" << root.read("web.out") << root.read("web.err");
    }
    TestClient app(broker);
    EXPECT_TRUE(app.connect());
    const long idle = peak_rss_kib(web);
    const long peak = peak_through_flood(web, broker, app, std::string("dev2app/") + kId + "/flood", 8 * 1024);
    std::printf("dashboard: idle peak %ld KiB, peak through a %zu MiB publish %ld KiB\n", idle, flood_bytes() >> 20,
                peak);
    if (!kSanitized) {
        EXPECT_GT(idle, 0);
        EXPECT_LE(peak - idle, 8 * 1024) << "KiB";
    }
    EXPECT_EQ(waitpid(web, nullptr, WNOHANG), 0) << "the dashboard ended\n" << root.read("web.err");
    kill(web, SIGTERM);
    waitpid(web, nullptr, 0);
}

}  // namespace
