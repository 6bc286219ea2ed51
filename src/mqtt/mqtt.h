// The MQTT link: the broker connection, the command handler and the telemetry report.
#pragma once

#include <atomic>
#include <cstdint>

#include <cjson/cJSON.h>
#include <mosquitto.h>

// The client, created once on the MQTT thread; the telemetry thread publishes with it.
extern std::atomic<mosquitto*> mosq;
// Result of the last connect call.
extern int32_t rc;

// Control triple of the last drive or pin command: type, mode, val.
extern uint8_t gvalt[3];
extern uint8_t typeTemp, modeTemp, valTemp, pinTemp;
// message_type of the last command that passed the checks; 10086 until then.
extern int32_t gmessage_type;

// Telemetry: the position texts (nothing sets them) and the report's message_type.
extern const char* glat;
extern const char* glon;
extern int32_t message;

// Initialises the library and creates the client (MQTT 5): 0, or -1.
int mqtt_init();
// Reconnect policy, callbacks, credentials (and TLS when a CA file is set), then connect.
void mqtt_create(mosquitto* client);
// The library's blocking network loop; returns only on an error it does not retry.
void mqtt_cycle(mosquitto* client);
// Connect answer: on acceptance, subscribes the command topic (never retained messages).
void on_connect(mosquitto* client, void* user_data, int result);
// Subscription answer: a refusal is logged and the connection made again after the pause.
void on_subscribe(mosquitto* client, void* user_data, int mid, int count, const int* granted,
                  const mosquitto_property* properties);
// The end of a connection: the loss of an accepted one is logged with the reason.
void on_disconnect(mosquitto* client, void* user_data, int reason);
// Destroys the client and releases the library (the daemon itself never calls it).
void mqtt_clean(mosquitto* client);

// Largest payload taken as a command: the largest real one, a download notice with its
// URL, is well under 1 KiB; 4 KiB leaves room for long URLs. Anything bigger is dropped
// before it is copied or parsed.
inline constexpr int kCommandMaxBytes = 4 * 1024;

// The command handler (message callback) and its steps.
void on_message(mosquitto* client, void* user_data, const mosquitto_message* message);
// 0 when the command passed the checks, 1 no body object, 2 body lacks pwm_ctrl or
// pin_setctrl, 3 no head object or message_type not a number.
int device_message(const cJSON* root);
void message_3(const cJSON* body, const cJSON* pwm_ctrl);
void message_4(const cJSON* body, const cJSON* pin_setctrl);
// -1 when there is no down object, else 0.
int download_message(const cJSON* root);
int device_mqttchange_name(const cJSON* device_id);

// One telemetry report on TOPIC2 and then TOPIC3.
void mqtt_wirte();
