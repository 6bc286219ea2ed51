// The telemetry report: readings and status texts as one JSON text on TOPIC2 and TOPIC3.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actuation/control.h"
#include "actuation/models.h"
#include "common/json.h"
#include "common/log.h"
#include "common/protocol.h"
#include "common/shared_state.h"
#include "mqtt/mqtt.h"
#include "platform/trace_batch.h"
#include "sensors/INA226.h"
#include "sensors/heat.h"
#include "sensors/ip.h"
#include "sensors/warm.h"

const char* glat = nullptr;
const char* glon = nullptr;
int32_t message = 0;

namespace {

// A null text adds nothing, rather than a null or an empty member.
void add_text(cJSON* object, const char* name, const char* text)
{
    if (text)
        cJSON_AddStringToObject(object, name, text);
}

}  // namespace

void mqtt_wirte()
{
    // The report's lines (readings, alarm, the report text) go out together, as a command's.
    LogHold hold;
    platform::TraceBatch trace_batch;
    const float voltage = INA226_readBusVoltage();
    const float current = INA226_readCurrent();
    char voltage_text[32];
    char current_text[32];
    std::snprintf(voltage_text, sizeof voltage_text, "%.2f", voltage);
    std::snprintf(current_text, sizeof current_text, "%.2f", current);
    // No model set up (code 0) watches the battery as well.
    const ModelProfile* model = control::model();
    if (!model || model->battery_alarm)
        alarm_control(voltage);
    const char* version = program_version();
    heat_tem();
    message = protocol::kReport;
    topic_middle_value();

    JsonPtr root(cJSON_CreateObject());
    JsonPtr body(cJSON_CreateObject());
    JsonPtr head(cJSON_CreateObject());
    if (!root || !body || !head)
        return;
    add_text(body.get(), "ip", ip_address);
    add_text(body.get(), "ID", TOPIC);
    add_text(body.get(), "V:", voltage_text);
    add_text(body.get(), "I:", current_text);
    add_text(body.get(), "Tem:", temperature);
    add_text(body.get(), "N", glat);
    add_text(body.get(), "E", glon);
    add_text(body.get(), "version", version);
    cJSON_AddNumberToObject(head.get(), "message_type", message);
    // The root owns both from here on.
    cJSON_AddItemToObject(root.get(), "body", body.release());
    cJSON_AddItemToObject(root.get(), "head", head.release());

    char* text = cJSON_PrintUnformatted(root.get());
    if (text) {
        my_zlog_debug("%s", text);
        if (mosquitto* client = mosq.load()) {
            const int length = static_cast<int>(std::strlen(text));
            mosquitto_publish(client, nullptr, TOPIC2, length, text, 0, false);
            mosquitto_publish(client, nullptr, TOPIC3, length, text, 0, false);
        }
    }
    cJSON_free(text);
}
