// The running daemon against a real mosquitto: connecting, refusals, reconnection, TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/daemon.h"
#include "support/poll.h"
#include "support/scenario.h"
#include "support/tempdir.h"
#include "support/trace.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kId = "RC010100000001";
constexpr const char* kCommandTopic = "app2dev/RC010100000001";
// Car 0101, forward at val 60: pin 21 to 70.
const std::string kDrive = drive_command(1, 60);

// True once the broker has taken the daemon's subscription to its command topic.
bool subscribed(const Broker& b, int times = 1) { return b.subscriptions(kCommandTopic) >= times; }

bool drove_after(const DaemonProcess& d, double t0)
{
    for (const TraceEvent& e : trace_ops(d.trace(), "pwmWrite"))
        if (e.t > t0 && e.pin == 21 && e.value == 70)
            return true;
    return false;
}

// Publishes the drive command until the trace shows it (a subscription may still be on its way).
// Commands count only 5 s after the daemon's start, so the limit covers that.
bool drive_and_see(TestClient& app, const DaemonProcess& d, std::chrono::milliseconds limit = 12s)
{
    const double t0 = trace_now();
    return poll_until([&] { return app.publish(kCommandTopic, kDrive) && drove_after(d, t0); }, limit, 100ms);
}

class MqttLinkTest : public ::testing::Test {
protected:
    void SetUp() override { root.write("Deviceld.txt", std::string(kId) + "\n"); }
    TempDir root;
};

TEST_F(MqttLinkTest, DrivesAndDrivesAgainAfterABrokerRestart)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    DaemonProcess d(root.path(), broker.daemon_env());
    ASSERT_TRUE(poll_until([&] { return subscribed(broker); }, 10s)) << d.log_text() << broker.log_text();
    {
        TestClient app(broker);
        ASSERT_TRUE(app.connect());
        EXPECT_TRUE(drive_and_see(app, d)) << d.log_text();
    }
    EXPECT_EQ(d.log_count("[DEBUG] Connected to broker"), 1);

    broker.stop();
    ASSERT_TRUE(broker.start());
    // The reconnect delay backs off from 2 s; the broker's log goes on in the same file.
    ASSERT_TRUE(poll_until([&] { return subscribed(broker, 2); }, 15s)) << d.log_text() << broker.log_text();
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    EXPECT_TRUE(drive_and_see(app, d, 5s)) << d.log_text();
    EXPECT_EQ(d.log_count("[DEBUG] Connected to broker"), 2);
    // Each connection with a keep-alive of 60 s, the command topic at QoS 0 each time.
    EXPECT_EQ(broker.connections_with_keepalive(60), 2) << broker.log_text();
    EXPECT_EQ(broker.subscriptions(kCommandTopic, 0), 2) << broker.log_text();
    EXPECT_EQ(broker.subscriptions(kCommandTopic), 2) << broker.log_text();

    // The password stays out of everything the daemon writes.
    for (const std::string& text : {d.log_text(), d.stdout_text(), d.stderr_text(), read_file(d.trace_path())})
        EXPECT_EQ(text.find(Broker::kPassword), std::string::npos);
}

TEST_F(MqttLinkTest, WrongPasswordIsRefusedAndNeverSubscribes)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    std::vector<std::string> env = broker.daemon_env();
    env.push_back("RCNODE_MQTT_PASSWORD=not-the-password");
    DaemonProcess d(root.path(), env);
    // Refused, and tried again.
    ASSERT_TRUE(poll_until([&] { return d.log_count("[FATAL] Connection failed") >= 2; }, 15s)) << d.log_text();
    // But not in a tight loop: at most about one try a second over a window of 6 s,
    // whether the pause between tries is flat or grows.
    const int refused = d.log_count("[FATAL] Connection failed");
    EXPECT_FALSE(
        poll_until([&] { return d.log_count("[FATAL] Connection failed") - refused > 7; }, 6s, 100ms))
        << d.log_count("[FATAL] Connection failed") - refused << " refusals in 6 s";
    // The broker's MQTT 5 reason code: 135 "not authorized" from mosquitto 2.0, 134 "bad
    // user name or password" from others.
    const std::string err = d.stderr_text();
    EXPECT_TRUE(err.find("Connection failed with code 135\n") != std::string::npos ||
                err.find("Connection failed with code 134\n") != std::string::npos)
        << err;
    EXPECT_EQ(d.log_count("Connected to broker"), 0);
    EXPECT_FALSE(subscribed(broker));
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.log_text().find("not-the-password"), std::string::npos);
}

TEST_F(MqttLinkTest, BrokerDownAtStartThenUpConnectsAndSubscribes)
{
    Broker broker;
    DaemonProcess d(root.path(), broker.daemon_env());
    ASSERT_TRUE(d.wait_for_log("[WARN] Failed to connect to broker: ", 10s)) << d.log_text();
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(poll_until([&] { return subscribed(broker); }, 15s)) << d.log_text() << broker.log_text();
    EXPECT_EQ(d.log_count("[DEBUG] Connected to broker"), 1);
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    EXPECT_TRUE(drive_and_see(app, d)) << d.log_text();
}

enum class Ca { Own, Other, NotACertificate };

struct TlsCase {
    const char* name;
    Ca ca;  // the CA that signed the broker's certificate, another one, or a file of no certificate
    const char* refusal;  // logged when the CA does not vouch for the broker
    int refusals;  // logged at least this often within 15 s
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class MqttTlsTest : public MqttLinkTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(MqttTlsTest, ConnectsOnlyToABrokerItsCaVouchesFor)
{
    const TlsCase& c = GetParam();
    Broker broker(Broker::Options{.tls = true});
    ASSERT_TRUE(broker.start()) << broker.log_text();
    std::vector<std::string> env = broker.daemon_env();
    if (c.ca == Ca::Other)
        env.push_back("RCNODE_MQTT_CAFILE=" + broker.other_ca_file());
    if (c.ca == Ca::NotACertificate) {
        root.write("ca.crt", "not a certificate\n");
        env.push_back("RCNODE_MQTT_CAFILE=" + root.file("ca.crt"));
    }
    DaemonProcess d(root.path(), env);
    if (c.ca == Ca::Own) {
        ASSERT_TRUE(poll_until([&] { return subscribed(broker); }, 10s)) << d.log_text() << broker.log_text();
        TestClient app(broker);
        ASSERT_TRUE(app.connect());
        EXPECT_TRUE(drive_and_see(app, d)) << d.log_text();
        return;
    }
    // Refused, never connected while the loop goes on retrying, and the daemon keeps running.
    ASSERT_TRUE(poll_until([&] { return d.log_count(c.refusal) >= c.refusals; }, 15s)) << d.log_text();
    EXPECT_FALSE(poll_until([&] { return d.log_count("Connected to broker") > 0; }, 3s)) << d.log_text();
    EXPECT_FALSE(subscribed(broker));
    // Never in the clear either: the broker saw no MQTT connection from it.
    EXPECT_EQ(broker.log_text().find("New client connected"), std::string::npos) << broker.log_text();
    EXPECT_TRUE(d.running());
}

INSTANTIATE_TEST_SUITE_P(Ca, MqttTlsTest,
                         ::testing::Values(TlsCase{"own_ca", Ca::Own, "", 0},
                                           TlsCase{"other_ca", Ca::Other,
                                                   "Failed to connect to broker: A TLS error occurred.", 2},
                                           TlsCase{"not_a_certificate", Ca::NotACertificate,
                                                   "Failed to connect to broker: A TLS error occurred.", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under a service manager standard output is a pipe or a file: each line arrives as written.
TEST_F(MqttLinkTest, StandardOutputLinesArriveWhileRunning)
{
    DaemonProcess d(root.path());
    ASSERT_TRUE(d.wait_for_log("程序初始化成功", 10s)) << d.log_text();
    EXPECT_TRUE(
        poll_until([&] { return d.stdout_text().find("zlog.conf has been created.\n") != std::string::npos; }, 2s))
        << d.stdout_text();
    EXPECT_TRUE(d.running());
}

}  // namespace
