/*
 * Defines the topic buffers, their pointers and the starting values of the remote settings, and
 * checks IDs. The pointers stay null until topic_middle_value has run.
 */
#include "common/shared_state.h"

// "app2dev/" takes 8 bytes, the longest ID 14 and the NUL 1: 23.
char TOPIC_middle[23];
char TOPIC2_middle[23];
char TOPIC3_middle[15];
char* TOPIC = nullptr;
char* TOPIC2 = nullptr;
char* TOPIC3 = nullptr;

bool enable_buzzer_value = false;
double warn_voltage_value = 0.0;
double err_voltage_value = 0.0;
double shot_speed_value = 0.7;

void topic_middle_value()
{
    // Only the first call stores: later calls from the service threads just read.
    if (TOPIC != TOPIC_middle)
        TOPIC = TOPIC_middle;
    if (TOPIC2 != TOPIC2_middle)
        TOPIC2 = TOPIC2_middle;
    if (TOPIC3 != TOPIC3_middle)
        TOPIC3 = TOPIC3_middle;
}

bool device_id_topic_safe(std::string_view id)
{
    if (id.empty() || id.size() > kDeviceIdMax)
        return false;
    // Unsigned, so UTF-8 bytes from 0x80 up pass instead of comparing as negative, below 0x20.
    for (unsigned char c : id) {
        if (c == '+' || c == '#' || c == '/' || c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}
