// The broker connection: one libmosquitto client, MQTT 5, run on the MQTT thread.
#include "mqtt/mqtt.h"

#include <cstdio>

#include "common/config.h"
#include "common/delay.h"
#include "common/log.h"
#include "identity/judg.h"
#include "mqtt/mqtt_status.h"

std::atomic<mosquitto*> mosq{nullptr};
int32_t rc = 0;

namespace {

constexpr int kKeepAliveS = 60;
constexpr unsigned kReconnectDelayS = 2;
constexpr unsigned kReconnectDelayMaxS = 10;

// Set by mqtt_create when the TLS set-up was refused: the loop must then not run, since
// its reconnect would reach the broker without TLS.
bool tls_refused = false;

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
    mosq.store(client);
    return 0;
}

void mqtt_create(mosquitto* client)
{
    const Settings& s = settings();
    mosquitto_reconnect_delay_set(client, kReconnectDelayS, kReconnectDelayMaxS, true);
    mosquitto_connect_callback_set(client, on_connect);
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
    rc = mosquitto_connect(client, s.mqtt_host.c_str(), s.mqtt_port, kKeepAliveS);
    if (rc != MOSQ_ERR_SUCCESS)
        my_zlog_warn("Failed to connect to broker: %s", mosquitto_strerror(rc));
}

void mqtt_cycle(mosquitto* client)
{
    int loop = MOSQ_ERR_TLS;
    if (!tls_refused) {
        loop = mosquitto_loop_forever(client, -1, 1);
        // A TLS failure (an untrusted broker) ends the loop; say why.
        if (loop == MOSQ_ERR_TLS)
            my_zlog_error("Failed to connect to broker: %s", mosquitto_strerror(loop));
    }
    // The loop gives up at once on some refusals: pause as a reconnect would, so that the
    // next mqtt_create does not hammer the broker. A requested disconnect needs no pause.
    if (loop != MOSQ_ERR_SUCCESS)
        Delay_Ms(kReconnectDelayS, 0);
}

void on_connect(mosquitto* client, void*, int result)
{
    if (result == 0) {
        my_zlog_debug("Connected to broker");
        topic_middle_value();
        mosquitto_subscribe(client, nullptr, TOPIC, 0);
        mqtt_status_online(client);
        return;
    }
    std::fprintf(stderr, "Connection failed with code %d\n", result);
    my_zlog_fatal("Connection failed");
}

void mqtt_clean(mosquitto* client)
{
    mosquitto_destroy(client);
    mosq.compare_exchange_strong(client, nullptr);
    mosquitto_lib_cleanup();
    my_zlog_notice("清理成功");
}
