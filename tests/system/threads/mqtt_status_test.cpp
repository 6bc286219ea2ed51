// The availability topic with a real broker: a retained "online" while the daemon is
// connected, "offline" once it stops, dies or loses its link, "online" again after it
// comes back; nothing of it while the setting is off. The stop publishes from its own
// thread beside the MQTT thread: also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "support/daemon.h"
#include "support/poll.h"
#include "support/scenario.h"
#include "support/tcp_relay.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kId = "RC010100000031";
constexpr const char* kStatusTopic = "dev2app/RC010100000031/status";
constexpr const char* kOffline = R"({"state":"offline"})";

std::string state_of(const Received& m)
{
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(m.payload.c_str()), &cJSON_Delete);
    const cJSON* state = cJSON_GetObjectItemCaseSensitive(root.get(), "state");
    return cJSON_IsString(state) ? state->valuestring : "<none>";
}

// The states seen on the status topic, in order.
std::vector<std::string> states(const TestClient& c)
{
    std::vector<std::string> out;
    for (const Received& m : on_topic(c.messages(), kStatusTopic))
        out.push_back(state_of(m));
    return out;
}

bool last_state_is(const TestClient& c, const std::string& state)
{
    const std::vector<std::string> s = states(c);
    return !s.empty() && s.back() == state;
}

class MqttStatus : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.write("Deviceld.txt", std::string(kId) + "\n");
        root.write("version.conf", "1.4.2\n");
        ASSERT_TRUE(broker.start());
    }
    std::vector<std::string> env(std::vector<std::string> base) const
    {
        base.push_back("RCNODE_MQTT_STATUS=on");
        // The camera thread ends by itself on the simulated board: not a leak to report.
        const char* tsan = std::getenv("TSAN_OPTIONS");
        base.push_back(std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") + ":report_thread_leaks=0");
        return base;
    }
    TempDir root;
    Broker broker;
};

// Online, retained: a subscriber that comes after the connection still gets it whole.
TEST_F(MqttStatus, OnlineIsRetainedWithModelVersionAndStart)
{
    const long long before = static_cast<long long>(std::time(nullptr));
    DaemonProcess d(root.path(), env(broker.daemon_env()));
    // Subscribed once the broker holds the message, so that it can only come as retained.
    ASSERT_TRUE(poll_until(
        [&] { return broker.log_text().find(std::string("Received PUBLISH from ")) != std::string::npos &&
                     broker.log_text().find(std::string("'") + kStatusTopic + "'") != std::string::npos; },
        10s))
        << d.log_text();
    TestClient late(broker);
    ASSERT_TRUE(late.connect());
    ASSERT_TRUE(late.subscribe(kStatusTopic, 5s, 1));
    ASSERT_TRUE(late.wait_for([](const auto& m) { return !on_topic(m, kStatusTopic).empty(); }, 5s));
    const Received m = on_topic(late.messages(), kStatusTopic).at(0);
    EXPECT_TRUE(m.retain);
    EXPECT_EQ(m.qos, 1);
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root_json(cJSON_Parse(m.payload.c_str()), &cJSON_Delete);
    ASSERT_TRUE(root_json) << m.payload;
    const cJSON* since = cJSON_GetObjectItemCaseSensitive(root_json.get(), "since");
    ASSERT_TRUE(cJSON_IsNumber(since)) << m.payload;
    EXPECT_GE(static_cast<long long>(since->valuedouble), before);
    EXPECT_LE(static_cast<long long>(since->valuedouble), static_cast<long long>(std::time(nullptr)));
    EXPECT_EQ(m.payload, R"({"state":"online","model":"0101","version":"1.4.2","since":)" +
                             std::to_string(static_cast<long long>(since->valuedouble)) + "}");
}

enum class End { Term, Kill, LinkLost };

struct EndCase {
    const char* name;
    End end;
    bool clean;  // the broker saw a clean disconnect (no will sent)
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class MqttStatusEnd : public MqttStatus, public ::testing::WithParamInterface<EndCase> {};

// However the daemon goes, a subscriber sees it offline (retained), and online again
// once a daemon is back on the same root.
TEST_P(MqttStatusEnd, OfflineThenOnlineAgain)
{
    const EndCase& c = GetParam();
    TcpRelay relay(broker.port());
    ASSERT_TRUE(relay.start());
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    ASSERT_TRUE(app.subscribe(kStatusTopic, 5s, 1));
    auto d = std::make_unique<DaemonProcess>(root.path(), env(relay.daemon_env()));
    ASSERT_TRUE(poll_until([&] { return last_state_is(app, "online"); }, 10s)) << d->log_text();

    switch (c.end) {
    case End::Term:
        d->signal(SIGTERM);
        EXPECT_EQ(d->wait_exit(5s), 0);
        break;
    case End::Kill:
        d->signal(SIGKILL);
        EXPECT_EQ(d->wait_exit(5s), 128 + SIGKILL);
        break;
    case End::LinkLost: relay.cut(); break;
    }
    EXPECT_EQ(d->stderr_text().find("ThreadSanitizer"), std::string::npos) << d->stderr_text();
    ASSERT_TRUE(poll_until([&] { return last_state_is(app, "offline"); }, 5s)) << broker.log_text();
    // Once: no new connection says online again in between (a will would follow at once).
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(states(app), (std::vector<std::string>{"online", "offline"})) << broker.log_text();
    const std::vector<Received> seen = on_topic(app.messages(), kStatusTopic);
    EXPECT_EQ(seen.back().payload, kOffline);
    EXPECT_EQ(seen.back().qos, 1);
    // A clean disconnect drops the will: the offline then came from the daemon itself.
    const std::string log = broker.log_text();
    EXPECT_EQ(log.find(" disconnected.") != std::string::npos, c.clean) << log;
    // The daemon's own clean disconnect is no lost link.
    if (c.clean) {
        EXPECT_EQ(d->log_text().find("Connection to broker lost"), std::string::npos) << d->log_text();
    }

    TestClient late(broker);
    ASSERT_TRUE(late.connect());
    ASSERT_TRUE(late.subscribe(kStatusTopic, 5s, 1));
    ASSERT_TRUE(late.wait_for([](const auto& m) { return !on_topic(m, kStatusTopic).empty(); }, 5s));
    EXPECT_EQ(on_topic(late.messages(), kStatusTopic).back().payload, kOffline);
    EXPECT_TRUE(on_topic(late.messages(), kStatusTopic).back().retain);

    if (c.end != End::LinkLost)
        d = std::make_unique<DaemonProcess>(root.path(), env(relay.daemon_env()));
    // The reconnect delay is 2 s.
    EXPECT_TRUE(poll_until([&] { return last_state_is(app, "online"); }, 10s)) << d->log_text();
    EXPECT_GE(relay.accepted(), 2);
}

INSTANTIATE_TEST_SUITE_P(Ends, MqttStatusEnd,
                         ::testing::Values(EndCase{"sigterm", End::Term, true}, EndCase{"sigkill", End::Kill, false},
                                           EndCase{"link_lost", End::LinkLost, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Off (the default): no status and no will, whatever happens to the daemon.
TEST_F(MqttStatus, OffPublishesNothingOnTheStatusTopic)
{
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    ASSERT_TRUE(app.subscribe("dev2app/RC010100000031/#"));
    DaemonProcess d(root.path(), broker.daemon_env());
    // The first report shows the daemon connected and publishing.
    ASSERT_TRUE(app.wait_for([](const auto& m) { return !on_topic(m, "dev2app/RC010100000031").empty(); }, 15s))
        << d.log_text();
    d.signal(SIGKILL);
    d.wait_exit(5s);
    ASSERT_TRUE(poll_until([&] { return broker.log_text().find("closed its connection") != std::string::npos; }, 5s))
        << broker.log_text();
    std::this_thread::sleep_for(300ms);  // a will would follow the close at once
    EXPECT_TRUE(on_topic(app.messages(), kStatusTopic).empty());
}

// A broker that has stopped answering must not keep the machine moving: on SIGTERM the
// outputs are at rest at once, and the offline the daemon owes the broker comes after.
TEST_F(MqttStatus, OutputsRestAtOnceOnSigtermWithTheBrokerFrozen)
{
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    ASSERT_TRUE(app.subscribe(kStatusTopic, 5s, 1));
    DaemonProcess d(root.path(), env(broker.daemon_env()));
    ASSERT_TRUE(poll_until([&] { return last_state_is(app, "online"); }, 10s)) << d.log_text();
    // Throttle to 65; the signal follows the command's write closely, so that the
    // watchdog (400 ms or more after it) cannot be what brings it back.
    double moved = 0;
    const double t0 = trace_now();
    ASSERT_TRUE(publish_until(app, protocol::command_topic(kId), drive_command(1, 120), [&] {
        return poll_until(
            [&] {
                const auto t = last_event(d.trace(), is_write("pwmWrite", 21, 65), t0);
                moved = t.value_or(0);
                return t.has_value();
            },
            100ms, 1ms);
    })) << d.log_text();
    broker.freeze();
    const double sent = trace_now();
    d.signal(SIGTERM);
    ASSERT_LT(sent - moved, 0.15) << "the signal came too late after the command to tell the two stops apart";
    std::optional<double> rest;
    poll_until([&] { return (rest = first_event(d.trace(), is_write("pwmWrite", 21, 75), sent)).has_value(); }, 1s);
    broker.thaw();
    ASSERT_TRUE(rest) << "the throttle never came back to neutral\n" << d.log_text();
    EXPECT_LT(*rest - sent, 0.2) << "the outputs came to rest " << *rest - sent << " s after SIGTERM";
    EXPECT_EQ(d.wait_exit(5s), 0) << d.stderr_text();
    ASSERT_TRUE(poll_until([&] { return last_state_is(app, "offline"); }, 5s)) << broker.log_text();
    const Received offline = on_topic(app.messages(), kStatusTopic).back();
    EXPECT_LT(*rest, std::chrono::duration<double>(offline.at.time_since_epoch()).count());
}

}  // namespace
