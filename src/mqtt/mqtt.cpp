// The broker connection: one libmosquitto client, MQTT 5, run on the MQTT thread.
#include "mqtt/mqtt.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "common/config.h"
#include "common/delay.h"
#include "common/log.h"
#include "common/shared_state.h"
#include "mqtt/mqtt_status.h"

#include <mqtt_protocol.h>

std::atomic<mosquitto*> mosq{nullptr};
int32_t rc = 0;

namespace {

constexpr int kKeepAliveS = 60;
constexpr unsigned kReconnectDelayS = 2;
constexpr unsigned kReconnectDelayMaxS = 10;

// Set by mqtt_create when the TLS set-up was refused: the loop must then not run, since
// its reconnect would reach the broker without TLS.
bool tls_refused = false;

// The state of the link, on the MQTT thread only (the callbacks run inside its loop).
struct Link {
    // Pause before mqtt_create tries again after a refusal: doubles up to the maximum,
    // back to the minimum once the command topic is subscribed.
    unsigned retry_delay_s = kReconnectDelayS;
    bool accepted = false;  // the broker accepted the present connection
    bool dropped = false;  // the daemon ended the present connection itself
    int subscribe_mid = -1;  // the message id of the command topic's subscription
    std::optional<std::chrono::steady_clock::time_point> lost_at;  // an accepted link lost
};
Link g_link;

// A broker's MQTT 5 reason code (0x80 and above), or one of the library's own results.
const char* disconnect_reason(int rc) { return rc >= 0x80 ? mosquitto_reason_string(rc) : mosquitto_strerror(rc); }

// Ends the connection so that mqtt_cycle makes it again after the back-off pause.
void drop_and_retry(mosquitto* client)
{
    g_link.dropped = true;
    mosquitto_disconnect(client);
}

}  // namespace

int mqtt_init()
{
    mosquitto_lib_init();
    mosquitto* client = mosquitto_new(nullptr, true, nullptr);
    if (!client) {
        my_zlog_fatal("Failed to create Mosquitto client");
        mosquitto_lib_cleanup();
        return -1;
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // The telemetry thread publishes while this thread runs the loop: only then does the
    // library leave every socket (and TLS) write to the loop.
    mosquitto_threaded_set(client, true);
    mosq.store(client);
    return 0;
}

void mqtt_create(mosquitto* client)
{
    const Settings& s = settings();
    mosquitto_reconnect_delay_set(client, kReconnectDelayS, kReconnectDelayMaxS, true);
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_subscribe_v5_callback_set(client, on_subscribe);
    mosquitto_disconnect_callback_set(client, on_disconnect);
    mosquitto_message_callback_set(client, on_message);
    mosquitto_username_pw_set(client, s.mqtt_user.empty() ? nullptr : s.mqtt_user.c_str(),
                              s.mqtt_password.empty() ? nullptr : s.mqtt_password.c_str());
    tls_refused = false;
    if (!s.mqtt_cafile.empty()) {
        // The broker's certificate must chain to this CA and name the host we dial.
        int t = mosquitto_tls_set(client, s.mqtt_cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (t == MOSQ_ERR_SUCCESS)
            t = mosquitto_tls_insecure_set(client, false);
        if (t != MOSQ_ERR_SUCCESS) {
            my_zlog_error("TLS set-up failed (RCNODE_MQTT_CAFILE=%s): %s", s.mqtt_cafile.c_str(),
                          mosquitto_strerror(t));
            tls_refused = true;
            rc = t;
            return;
        }
    }
    mqtt_status_will(client);
    // Without a Maximum Packet Size the library reads any publish whole (megabytes) before
    // on_message can refuse it; with one the broker drops it for this client. The library
    // keeps the property for its reconnects.
    mosquitto_property* props = nullptr;
    mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, static_cast<uint32_t>(s.mqtt_max_packet));
    rc = mosquitto_connect_bind_v5(client, s.mqtt_host.c_str(), s.mqtt_port, kKeepAliveS, nullptr, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS)
        my_zlog_warn("Failed to connect to broker: %s", mosquitto_strerror(rc));
}

void mqtt_cycle(mosquitto* client)
{
    int loop = MOSQ_ERR_TLS;
    if (!tls_refused) {
        // The loop shortens its wait to the next keep-alive ping itself, and a packet or
        // a publish from another thread wakes it: waking every second (-1) only costs.
        loop = mosquitto_loop_forever(client, kKeepAliveS * 1000, 1);
        // A TLS failure (an untrusted broker) ends the loop; say why.
        if (loop == MOSQ_ERR_TLS)
            my_zlog_error("Failed to connect to broker: %s", mosquitto_strerror(loop));
    }
    // The loop gives up at once on an MQTT 5 refusal, and the daemon drops a connection
    // whose subscription was refused: pause, doubling, so that the next mqtt_create does
    // not hammer the broker (nor the log). A requested disconnect needs no pause.
    if (loop != MOSQ_ERR_SUCCESS || g_link.dropped) {
        Delay_Ms(static_cast<int32_t>(g_link.retry_delay_s), 0);
        g_link.retry_delay_s = std::min(g_link.retry_delay_s * 2, kReconnectDelayMaxS);
    }
    g_link.dropped = false;
}

void on_connect(mosquitto* client, void*, int result)
{
    if (result == 0) {
        my_zlog_debug("Connected to broker");
        g_link.accepted = true;
        if (g_link.lost_at) {
            const std::chrono::duration<double> down = std::chrono::steady_clock::now() - *g_link.lost_at;
            my_zlog_notice("Link to broker back after %.1f s down", down.count());
            g_link.lost_at.reset();
        }
        topic_middle_value();
        // A retained message is an old command: never have the broker send one.
        const int sub = mosquitto_subscribe_v5(client, &g_link.subscribe_mid, TOPIC, 0, MQTT_SUB_OPT_SEND_RETAIN_NEVER,
                                               nullptr);
        if (sub != MOSQ_ERR_SUCCESS) {
            my_zlog_error("Failed to subscribe to %s: %s", TOPIC, mosquitto_strerror(sub));
            drop_and_retry(client);
        }
        mqtt_status_online(client);
        return;
    }
    std::fprintf(stderr, "Connection failed with code %d\n", result);
    my_zlog_fatal("Connection failed");
}

void on_subscribe(mosquitto* client, void*, int mid, int count, const int* granted, const mosquitto_property*)
{
    if (mid != g_link.subscribe_mid)
        return;
    // MQTT 5 puts the reason code where MQTT 3 put the granted QoS: 0x80 and above refuse.
    const int code = count >= 1 && granted ? granted[0] : MQTT_RC_UNSPECIFIED;
    if (code >= 0x80) {
        my_zlog_error("Subscription to %s refused by the broker: %s (0x%02x); no command can arrive", TOPIC,
                      mosquitto_reason_string(code), static_cast<unsigned>(code));
        drop_and_retry(client);
        return;
    }
    g_link.retry_delay_s = kReconnectDelayS;
}

void on_disconnect(mosquitto*, void*, int reason)
{
    // Only the loss of a link the broker had accepted: a refused login is said already, and
    // a disconnect the daemon asked for (reason 0, the safe stop) loses nothing.
    if (g_link.accepted && !g_link.dropped && reason != 0) {
        my_zlog_warn("Connection to broker lost: %s", disconnect_reason(reason));
        g_link.lost_at = std::chrono::steady_clock::now();
    }
    g_link.accepted = false;
}

void mqtt_clean(mosquitto* client)
{
    mosquitto_destroy(client);
    mosq.compare_exchange_strong(client, nullptr);
    mosquitto_lib_cleanup();
    my_zlog_notice("清理成功");
}
