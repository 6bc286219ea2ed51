// A fleet past one broker: the daemon on an edge broker bridged to a central one, the app
// on the centre. Commands reach the outputs, reports and the status reach the centre, and
// a bridge that drops and comes back loses the reports of the outage and no more.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge.h"
#include "support/broker.h"
#include "support/daemon.h"
#include "support/poll.h"
#include "support/scenario.h"
#include "support/tcp_relay.h"
#include "support/tempdir.h"
#include "support/trace.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kId = "RC010100000041";
constexpr const char* kCommandTopic = "app2dev/RC010100000041";
constexpr const char* kReportTopic = "dev2app/RC010100000041";
constexpr const char* kStatusTopic = "dev2app/RC010100000041/status";
constexpr double kReportPeriodS = 3.0;

bool bridge_is(const TestClient& c, const char* state)
{
    const std::vector<Received> s = on_topic(c.messages(), bridge_state_topic("edge1"));
    return !s.empty() && s.back().payload == state;
}

bool drove_after(const DaemonProcess& d, double t0)
{
    return first_event(d.trace(), is_write("pwmWrite", 21, 70), t0).has_value();
}

// Reports the daemon logged after its first connection to the edge.
int reports_logged(const DaemonProcess& d)
{
    const std::string log = d.log_text();
    int n = 0;
    for (size_t at = log.find("Connected to broker"); at != std::string::npos;) {
        at = log.find("{\"body\":{\"ip\"", at + 1);
        if (at != std::string::npos)
            ++n;
    }
    return n;
}

TEST(MqttBridge, CommandsReportsAndStatusCrossTheBridgeAndSurviveItsOutage)
{
    Broker central;
    ASSERT_TRUE(central.start());
    // The bridge dials the centre through a relay, so that its link alone can be cut.
    TcpRelay link(central.port());
    ASSERT_TRUE(link.start());
    Broker edge(Broker::Options{.extra_conf = bridge_conf("edge1", link.port())});
    ASSERT_TRUE(edge.start()) << edge.log_text();

    TestClient app(central);
    ASSERT_TRUE(app.connect());
    ASSERT_TRUE(app.subscribe(bridge_state_topic("edge1")));
    ASSERT_TRUE(poll_until([&] { return bridge_is(app, "1"); }, 10s)) << edge.log_text();
    ASSERT_TRUE(app.subscribe("dev2app/RC010100000041/#", 5s, 1));

    TempDir root;
    root.write("Deviceld.txt", std::string(kId) + "\n");
    std::vector<std::string> env = edge.daemon_env();
    env.push_back("RCNODE_MQTT_STATUS=on");
    DaemonProcess d(root.path(), env);

    // The status and the reports reach the centre.
    ASSERT_TRUE(poll_until(
        [&] {
            const auto s = on_topic(app.messages(), kStatusTopic);
            return !s.empty() && s.back().payload.find(R"("state":"online")") != std::string::npos;
        },
        10s))
        << d.log_text() << edge.log_text();
    ASSERT_TRUE(app.wait_for([](const auto& m) { return !on_topic(m, kReportTopic).empty(); }, 10s))
        << d.log_text();
    // A command from the centre reaches the outputs (after the stale-message window).
    double t0 = trace_now();
    ASSERT_TRUE(publish_until(app, kCommandTopic, drive_command(1, 60), [&] { return drove_after(d, t0); }))
        << d.log_text();

    // The bridge drops for a while, then comes back by itself.
    const auto cut_at = std::chrono::steady_clock::now();
    link.set_open(false);
    link.cut();
    ASSERT_TRUE(poll_until([&] { return bridge_is(app, "0"); }, 5s));
    std::this_thread::sleep_for(4s);
    link.set_open(true);
    ASSERT_TRUE(poll_until([&] { return bridge_is(app, "1"); }, 10s)) << edge.log_text();
    const double outage_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - cut_at).count();

    t0 = trace_now();
    EXPECT_TRUE(publish_until(app, kCommandTopic, drive_command(1, 60), [&] { return drove_after(d, t0); }, 5s))
        << d.log_text();
    // Two more reports after the return, then the count: what the daemon sent against
    // what the centre got.
    const size_t before = on_topic(app.messages(), kReportTopic).size();
    ASSERT_TRUE(app.wait_for([&](const auto& m) { return on_topic(m, kReportTopic).size() >= before + 2; }, 10s));
    d.signal(SIGKILL);
    ASSERT_TRUE(d.wait_exit(5s));
    // The will of a daemon on the edge reaches the centre too.
    EXPECT_TRUE(poll_until(
        [&] {
            const auto s = on_topic(app.messages(), kStatusTopic);
            return !s.empty() && s.back().payload == R"({"state":"offline"})";
        },
        5s));
    const int sent = reports_logged(d);
    const int received = static_cast<int>(on_topic(app.messages(), kReportTopic).size());
    const int lost = sent - received;
    EXPECT_GE(lost, 0);
    // Each report of the outage may be lost, and the one on its way when it began.
    EXPECT_LE(lost, static_cast<int>(outage_s / kReportPeriodS) + 1)
        << "sent " << sent << ", received " << received << ", outage " << outage_s << " s";
}

}  // namespace
