// Ten thousand reconnections of the daemon's client leave its descriptors and memory where
// they were. The peer accepts each connection and hangs up at once; the network loop is
// served here rather than by mqtt_cycle, whose 2 s reconnect pause would make the run
// take hours instead of seconds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/config.h"
#include "common/log.h"
#include "identity/judg.h"
#include "mqtt/mqtt.h"
#include "support/broker.h"
#include "support/loopback_peer.h"
#include "support/part_test.h"
#include "support/proc.h"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizer's own bookkeeping moves the RSS
#else
constexpr bool kSanitized = false;
#endif

// The log opens with the peer's settings once the peer listens; no board is needed.
class MqttReconnects : public PartTest {
protected:
    MqttReconnects() : PartTest(Start{.log = false, .board = false}) {}
};

TEST_F(MqttReconnects, TenThousandLeaveDescriptorsAndMemoryFlat)
{
    LoopbackPeer peer(LoopbackPeer::Mode::AckThenClose);
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(root.open_log(broker_settings(peer.port())));
    std::snprintf(TOPIC_middle, sizeof TOPIC_middle, "app2dev/RC010100000001");
    ASSERT_EQ(mqtt_init(), 0);
    mosquitto* client = mosq.load();

    // One reconnection as the MQTT thread makes it: connect, then serve until the peer
    // has accepted (on_connect subscribes) and hung up.
    auto reconnect = [&] {
        mqtt_create(client);
        if (rc != MOSQ_ERR_SUCCESS)
            return false;
        for (int i = 0; i < 500; ++i)
            if (mosquitto_loop(client, 10, 1) != MOSQ_ERR_SUCCESS)
                return true;
        return false;
    };
    constexpr int kWarmUp = 200;
    constexpr int kRounds = 10000;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (int i = 0; i < kWarmUp; ++i)
        ASSERT_TRUE(reconnect()) << "round " << i;
    const int fds = fd_count(getpid());
    const long rss = rss_kb(getpid());
    for (int i = kWarmUp; i < kRounds; ++i) {
        ASSERT_TRUE(reconnect()) << "round " << i;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "round " << i;
    }
    EXPECT_EQ(fd_count(getpid()), fds);
    if (!kSanitized) {
        EXPECT_LE(rss_kb(getpid()) - rss, 1024) << "kB grown over " << kRounds - kWarmUp << " reconnections";
    }
    EXPECT_EQ(peer.connects(), kRounds);
    int connected = 0;
    for (const std::string& m : root.log_messages())
        connected += m == "Connected to broker";
    EXPECT_EQ(connected, kRounds);

    mqtt_clean(client);
}

}  // namespace
