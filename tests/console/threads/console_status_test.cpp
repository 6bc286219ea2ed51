// watch against a daemon that publishes its availability: the status comes with the
// reports (as it came with --json), online while it runs and offline once it is gone.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "console_run.h"
#include "support/broker.h"
#include "support/daemon.h"
#include "support/poll.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kId = "RC010100000071";

TEST(ConsoleWatchStatus, ShowsOnlineThenOffline)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    TempDir root;
    root.write("Deviceld.txt", std::string(kId) + "\n");
    root.write("version.conf", "sim-1.0.0\n");
    std::vector<std::string> env = broker.daemon_env();
    env.push_back("RCNODE_MQTT_STATUS=on");
    DaemonProcess d(root.path(), env);
    ASSERT_TRUE(d.wait_for_log("Connected to broker", 10s)) << d.log_text();

    std::vector<std::string> console = broker.daemon_env();
    console.push_back("RCNODE_ROOT=" + root.path());
    ConsoleRun r = run_console({"watch", "--count", "1", "--json"}, console, 20s);
    ASSERT_EQ(r.status, 0) << r.err;
    // The retained status comes first, then the report that ends the count.
    EXPECT_EQ(r.out.rfind(R"({"state":"online","model":"0101","version":"sim-1.0.0","since":)", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n{\"body\":{\"ip\":"), std::string::npos) << r.out;

    r = run_console({"watch", "--count", "1"}, console, 20s);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string(kId) + "  status online since "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(model 0101, version sim-1.0.0)"), std::string::npos) << r.out;

    d.signal(SIGKILL);
    d.wait_exit(5s);
    // No report comes any more: the watch is ended once the status is there.
    r = run_console({"watch"}, console, 2s);
    EXPECT_NE(r.out.find(std::string(kId) + "  status offline\n"), std::string::npos) << r.out << r.err;
}

}  // namespace
