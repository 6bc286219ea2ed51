// State that several subsystems read and one writes, declared here so that none of them
// points sideways or up to find it: the topics and the ID rules (written by identity at
// start), and the remote settings' values (written by cloud at start).
#pragma once

#include <cstddef>
#include <string_view>

// The ID used when the real one cannot be: the machine stays reachable to be renamed.
inline constexpr const char* kFallbackDeviceId = "00000000000000";
// Longest device ID the topics hold.
inline constexpr std::size_t kDeviceIdMax = 14;

// An ID can stand in a topic when it is 1 to 14 bytes with no '+', '#', '/', NUL or
// control character: anything else would reach other machines' topics or break them.
bool device_id_topic_safe(std::string_view id);

extern char TOPIC_middle[23];  // "app2dev/<id>": commands arrive here
extern char TOPIC2_middle[23];  // "dev2app/<id>": telemetry
extern char TOPIC3_middle[15];  // "<id>": telemetry again, settings service, camera page
extern char* TOPIC;
extern char* TOPIC2;
extern char* TOPIC3;

// Points TOPIC, TOPIC2, TOPIC3 at their buffers (always the same three addresses).
void topic_middle_value();

// The remote settings, defaults until the settings service (or its kept answer) gives them.
extern bool enable_buzzer_value;  // buzzer of the battery alarm
extern double warn_voltage_value;  // warning threshold, volts
extern double err_voltage_value;  // change-battery threshold, volts
extern double shot_speed_value;  // soft-PWM duty fraction of the shot output
