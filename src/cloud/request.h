// Remote settings fetched from the settings service at start (their values are in
// common/shared_state.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/shared_state.h"  // the values it takes: enable_buzzer_value ...

extern int32_t errCodeValue;  // "errCode" of the last answer

// URL of the settings service (RCNODE_SETTINGS_URL), taken by request_date.
extern std::string post;

// An HTTP response body as it arrives: always NUL-terminated after size bytes.
struct ResponseBuffer {
    char* bytes;
    std::size_t size;
};

// Appends count bytes and the terminating zero; false (buffer unchanged) when it cannot grow.
bool response_append(ResponseBuffer& buffer, const void* bytes, std::size_t count);

// POSTs {"device_id":"<TOPIC3>"} to the settings service and takes the settings of the
// answer. 1 when no transfer handle can be made; 0 otherwise, also when the transfer
// fails or times out (RCNODE_SETTINGS_TIMEOUT_S) or the answer is refused.
int request_date();
// The request body (malloc'd by cJSON; the caller releases it with cJSON_free or free).
char* wirte_json();
// The answer is taken whole or not at all: 0 settings taken, 1 not JSON, 2 no "data",
// 3 no "errCode", 6 nonzero "errCode", 7 a member of the wrong type or out of range
// (one WARN line names it; nothing is taken).
int analysis_request_json(const char* text);

// Thresholds a battery of these machines can have: from one lithium cell's end of charge
// to the power monitor's bus range.
inline constexpr double kVoltsMin = 3.0;
inline constexpr double kVoltsMax = 36.0;
// Why the thresholds cannot be in force together (each 0, none set, or within
// kVoltsMin..kVoltsMax; a warning above the change level unless both are 0); empty when
// they can.
std::string thresholds_fault(double warn, double err);
