// The client against a real broker, in-process: connecting again after the network loop
// returned holds one socket; the broker is never asked for the retained messages; a
// granted subscription brings the refusals' back-off to its start.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/config.h"
#include "common/log.h"
#include "identity/judg.h"
#include "mqtt/mqtt.h"
#include "support/broker.h"
#include "support/part_test.h"
#include "support/poll.h"
#include "support/scenario.h"

namespace {

using namespace std::chrono_literals;

int open_descriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// The log opens with the broker's settings once the broker runs; no board is needed.
class MqttConnection : public PartTest {
protected:
    MqttConnection() : PartTest(Start{.log = false, .board = false}) {}
};

TEST_F(MqttConnection, CreateAfterTheLoopReturnedKeepsOneSocketAndSubscribesAgain)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(root.open_log(broker_settings(broker.port())));
    std::snprintf(TOPIC_middle, sizeof TOPIC_middle, "app2dev/RC010100000001");
    ASSERT_EQ(mqtt_init(), 0);
    mosquitto* client = mosq.load();
    ASSERT_NE(client, nullptr);

    int baseline = -1;
    for (int round = 1; round <= 10; ++round) {
        mqtt_create(client);
        ASSERT_EQ(rc, MOSQ_ERR_SUCCESS) << "round " << round;
        // Serve the connection on this thread until the broker has the subscription.
        ASSERT_TRUE(poll_until(
            [&] {
                mosquitto_loop(client, 10, 1);
                return broker.subscriptions("app2dev/RC010100000001") >= round;
            },
            5s, 0ms))
            << "round " << round;
        // A disconnect ends the loop, as an error it does not retry would.
        mosquitto_disconnect(client);
        mqtt_cycle(client);
        if (round == 1)
            baseline = open_descriptors();
    }
    EXPECT_EQ(open_descriptors(), baseline);
    int connected = 0;
    for (const std::string& m : root.log_messages())
        connected += m == "Connected to broker";
    EXPECT_EQ(connected, 10);
    mqtt_clean(client);
    EXPECT_EQ(mosq.load(), nullptr);
    EXPECT_TRUE(root.logged("[NOTICE] 清理成功"));
}

// The subscription asks the broker to hold back what it retains on the command topic: a
// replayed command never reaches the handler (its own drop would log it).
TEST_F(MqttConnection, BrokerSendsNoRetainedMessageOnTheCommandTopic)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(root.open_log(broker_settings(broker.port())));
    const std::string topic = protocol::command_topic("RC010100000001");
    std::snprintf(TOPIC_middle, sizeof TOPIC_middle, "%s", topic.c_str());
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    ASSERT_TRUE(app.publish(topic, R"({"down":{}})", true));
    ASSERT_TRUE(app.subscribe(topic));
    ASSERT_TRUE(app.wait_for([](auto& m) { return !m.empty() && m[0].retain; }, 5s)) << "the broker holds it";

    ASSERT_EQ(mqtt_init(), 0);
    mosquitto* client = mosq.load();
    mqtt_create(client);
    ASSERT_EQ(rc, MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(poll_until(
        [&] {
            mosquitto_loop(client, 10, 1);
            return broker.subscriptions(topic) >= 2;
        },
        5s, 0ms));
    // A fresh message after the subscription comes after anything the broker replays.
    ASSERT_TRUE(app.publish(topic, R"({"down":{"site":{"name":"fresh","url":"u"}}})"));
    ASSERT_TRUE(poll_until(
        [&] {
            mosquitto_loop(client, 10, 1);
            return root.logged("Site Name: fresh");
        },
        5s, 0ms));
    EXPECT_FALSE(root.logged("Dropped a retained message")) << root.log();
    mosquitto_disconnect(client);
    mqtt_cycle(client);
    mqtt_clean(client);
}

// The refused logins' pause doubles; once a connection's subscription is granted, the next
// refusal waits the first pause again, not the grown one.
TEST_F(MqttConnection, GrantedSubscriptionStartsTheBackOffOver)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    const Settings good = broker_settings(broker.port());
    Settings refused = good;
    refused.mqtt_password = "not-the-password";
    ASSERT_TRUE(root.open_log(good));
    std::snprintf(TOPIC_middle, sizeof TOPIC_middle, "app2dev/RC010100000001");
    ASSERT_EQ(mqtt_init(), 0);
    mosquitto* client = mosq.load();
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    auto handled = [&] {
        int n = 0;
        for (const std::string& m : root.log_messages())
            n += m == "接收到dowwnload下载";
        return n;
    };
    int granted = 0;
    // One connection until the broker has granted its subscription, then ended.
    auto serve_granted = [&] {
        config_set(good);
        mqtt_create(client);
        ASSERT_EQ(rc, MOSQ_ERR_SUCCESS);
        ++granted;
        ASSERT_TRUE(poll_until(
            [&] {
                mosquitto_loop(client, 10, 1);
                return broker.subscriptions("app2dev/RC010100000001") >= granted;
            },
            5s, 0ms));
        // A message on the subscription comes after its answer: once one is handled, so is that.
        ASSERT_TRUE(poll_until(
            [&] {
                app.publish("app2dev/RC010100000001", R"({"down":{}})");
                mosquitto_loop(client, 10, 1);
                return handled() >= granted;
            },
            5s, 0ms));
        mosquitto_disconnect(client);
        mqtt_cycle(client);
    };
    // A refused login and the pause after it, in seconds.
    auto refused_pause = [&] {
        config_set(refused);
        mqtt_create(client);
        const auto t0 = std::chrono::steady_clock::now();
        mqtt_cycle(client);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };

    serve_granted();  // from the first pause, whatever ran in this process before
    EXPECT_GE(refused_pause(), 1.9);
    EXPECT_GE(refused_pause(), 3.9);  // doubled: the next would be 8 s
    serve_granted();
    const double after_grant = refused_pause();
    EXPECT_GE(after_grant, 1.9);
    EXPECT_LT(after_grant, 5.0);
    // A refused login is no lost link.
    EXPECT_FALSE(root.logged("Connection to broker lost")) << root.log();
    EXPECT_FALSE(root.logged("Link to broker back")) << root.log();
    mqtt_clean(client);
}

}  // namespace

namespace {

// The broker may send what a command can be (the cap, its topic and the headers), not
// much more: a flood is dropped by the broker, not read into memory.
TEST(MqttMaxPacket, DefaultIsALittleOverTheCommandCap)
{
    const int limit = Settings{}.mqtt_max_packet;
    const int topic = static_cast<int>(std::string("app2dev/RC010100000001").size());
    // Fixed header (5), topic length (2), topic, properties (4): a command at the cap fits.
    EXPECT_GE(limit, kCommandMaxBytes + 5 + 2 + topic + 4);
    EXPECT_LE(limit, kCommandMaxBytes + 4096);
}

}  // namespace
