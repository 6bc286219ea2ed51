// Availability on the broker (RCNODE_MQTT_STATUS=on): a retained status on
// dev2app/<ID>/status, "online" while connected and "offline" once the daemon is gone,
// by its will when it dies or loses the link, by its own word when it stops.
#pragma once

#include <chrono>
#include <string>

#include <mosquitto.h>

inline constexpr const char* kStatusOffline = R"({"state":"offline"})";

// "dev2app/<ID>/status"
std::string mqtt_status_topic();
// {"state":"online","model":"0101","version":"1.4.2","since":<gStart>}; "model" is left
// out when no model is set up, "version" when version.conf has no line.
std::string mqtt_status_online_text();

// Before each connect: the retained "offline" will (QoS 1). Does nothing when off.
void mqtt_status_will(mosquitto* client);
// After an accepted connection: the retained "online" (QoS 1). Does nothing when off.
void mqtt_status_online(mosquitto* client);
// At the stop: the retained "offline", waited for until the broker has it (or the
// deadline), then a clean disconnect. Safe from any thread. Does nothing when off or
// without a client.
void mqtt_status_offline(mosquitto* client, std::chrono::milliseconds deadline);
