#include "mqtt/mqtt_status.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "actuation/control.h"
#include "actuation/models.h"
#include "common/config.h"
#include "common/delay.h"
#include "common/json.h"
#include "common/log.h"
#include "common/protocol.h"
#include "common/shared_state.h"

namespace {

constexpr int kStatusQos = 1;

// Message ids the broker has acknowledged lately, for the stop that waits for its
// "offline". A ring rather than one id: the acknowledgement may come before the
// publishing thread has the id, and the lock is not held while publishing (the library
// may call back on the publishing thread).
std::mutex g_ack_mutex;
std::condition_variable g_acked;
int g_recent[16];
unsigned g_recent_next = 0;
// Set by the stop: from then on the daemon does not connect again.
std::atomic<bool> g_stopping{false};
// Set (under g_ack_mutex) once the network loop has ended after the stop's disconnect.
bool g_loop_done = false;

// The broker's answer to a publish: for the status (QoS 1) its PUBACK's MQTT 5 reason
// code, where a denial shows (a broker's access rules that leave the status out); the
// telemetry (QoS 0) is answered by nobody and always reads 0.
void on_status_publish(mosquitto*, void*, int mid, int reason, const mosquitto_property*)
{
    if (reason >= 0x80)
        my_zlog_error("Publish to %s refused by the broker: %s (0x%02x); apps do not see this machine's status",
                      mqtt_status_topic().c_str(), mosquitto_reason_string(reason), static_cast<unsigned>(reason));
    std::lock_guard<std::mutex> lock(g_ack_mutex);
    g_recent[g_recent_next++ % std::size(g_recent)] = mid;
    g_acked.notify_all();
}

bool acked(int mid)
{
    return std::find(std::begin(g_recent), std::end(g_recent), mid) != std::end(g_recent);
}

// First line of version.conf without its line end: read here rather than through the
// telemetry's buffer, which that thread writes meanwhile.
std::string version_line()
{
    std::string line;
    if (std::FILE* f = std::fopen(root_path("version.conf").c_str(), "r")) {
        char buf[30];
        if (std::fgets(buf, sizeof buf, f))
            line = buf;
        (void)std::fclose(f);  // read only
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

int publish_status(mosquitto* client, int* mid, const std::string& text)
{
    return mosquitto_publish(client, mid, mqtt_status_topic().c_str(), static_cast<int>(text.size()), text.data(),
                             kStatusQos, true);
}

}  // namespace

std::string mqtt_status_topic()
{
    topic_middle_value();
    return protocol::status_topic(TOPIC3);
}

std::string mqtt_status_online_text()
{
    JsonPtr root(cJSON_CreateObject());
    if (!root)
        return "";
    cJSON_AddStringToObject(root.get(), "state", "online");
    if (const ModelProfile* model = control::model())
        cJSON_AddStringToObject(root.get(), "model", model->key);
    if (const std::string version = version_line(); !version.empty())
        cJSON_AddStringToObject(root.get(), "version", version.c_str());
    cJSON_AddNumberToObject(root.get(), "since", static_cast<double>(gStartUnix));
    char* printed = cJSON_PrintUnformatted(root.get());
    std::string text = printed ? printed : "";
    cJSON_free(printed);
    return text;
}

void mqtt_status_will(mosquitto* client)
{
    if (!settings().mqtt_status)
        return;
    // A new connection would say online again after the stop's offline: this thread
    // waits for the process to end instead.
    if (g_stopping.load()) {
        {
            std::lock_guard<std::mutex> lock(g_ack_mutex);
            g_loop_done = true;
        }
        g_acked.notify_all();
        for (;;)
            Delay_Ms(1, 0);
    }
    mosquitto_publish_v5_callback_set(client, on_status_publish);
    const int r = mosquitto_will_set(client, mqtt_status_topic().c_str(), static_cast<int>(std::strlen(kStatusOffline)),
                                     kStatusOffline, kStatusQos, true);
    if (r != MOSQ_ERR_SUCCESS)
        my_zlog_warn("status will not set: %s", mosquitto_strerror(r));
}

void mqtt_status_online(mosquitto* client)
{
    if (!settings().mqtt_status)
        return;
    // The library may reconnect by itself after the stop's disconnect: close that again.
    if (g_stopping.load()) {
        mosquitto_disconnect(client);
        return;
    }
    const std::string text = mqtt_status_online_text();
    if (!text.empty())
        publish_status(client, nullptr, text);
}

void mqtt_status_offline(mosquitto* client, std::chrono::milliseconds deadline)
{
    if (!settings().mqtt_status || !client)
        return;
    g_stopping.store(true);
    int mid = 0;
    if (publish_status(client, &mid, kStatusOffline) == MOSQ_ERR_SUCCESS) {
        std::unique_lock<std::mutex> lock(g_ack_mutex);
        g_acked.wait_for(lock, deadline, [mid] { return acked(mid); });
    }
    // A clean disconnect: the broker then drops the will, the word above stands in for it.
    // The loop sends it and ends.
    if (mosquitto_disconnect(client) == MOSQ_ERR_SUCCESS) {
        std::unique_lock<std::mutex> lock(g_ack_mutex);
        g_acked.wait_for(lock, std::chrono::milliseconds(500), [] { return g_loop_done; });
    }
}
