// The texts of the MQTT protocol: the topics of a machine, the message types and the
// command payloads. The daemon builds its topics (identity/fileopen.cpp,
// mqtt/mqtt_status.cpp) and tells the command types apart (mqtt/mqtt_command.cpp) through
// here; the console, the benchmarks and the tests write them through here, so there is one
// spelling of each.
//
//   publish(protocol::command_topic("RC010100000001"), protocol::drive_command(1, 60));
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace protocol {

// Commands arrive on app2dev/<ID>; telemetry and the availability status leave on
// dev2app/<ID> and dev2app/<ID>/status.
inline std::string command_topic(std::string_view id) { return "app2dev/" + std::string(id); }
inline std::string report_topic(std::string_view id) { return "dev2app/" + std::string(id); }
inline std::string status_topic(std::string_view id) { return report_topic(id) + "/status"; }
inline const std::string kAllCommands = command_topic("+");
inline const std::string kAllReports = report_topic("+");

// message_type values of a command's head.
inline constexpr int kReboot = 1;
inline constexpr int kRefresh = 2;
inline constexpr int kDrive = 3;
inline constexpr int kPin = 4;
// message_type of a telemetry report's head.
inline constexpr int kReport = 1;

// {"head":{"message_type":T},"body":{"pwm_ctrl":{<pwm_ctrl>},"pin_setctrl":{<pin_setctrl>}}}
inline std::string command(int message_type, std::string_view pwm_ctrl = {}, std::string_view pin_setctrl = {})
{
    return R"({"head":{"message_type":)" + std::to_string(message_type) + R"(},"body":{"pwm_ctrl":{)" +
           std::string(pwm_ctrl) + R"(},"pin_setctrl":{)" + std::string(pin_setctrl) + "}}}";
}

// A drive command: mode 1 forward, 2 reverse, 3 left, 4 right; type 0.
inline std::string drive_command(int mode, int val)
{
    return command(kDrive, R"("mode":)" + std::to_string(mode) + R"(,"type":0,"val":)" + std::to_string(val));
}

// One output pin high (val 1) or low (val 0).
inline std::string pin_command(int pin, int val)
{
    return command(kPin, {}, R"("pin":)" + std::to_string(pin) + R"(,"val":)" + std::to_string(val));
}

// A command with more top-level members, given as JSON text: with_members(c, R"("ts":1.5)").
inline std::string with_members(std::string command, std::string_view members)
{
    command.pop_back();
    return command + ',' + std::string(members) + '}';
}

// A JSON string literal of text, escaped as cJSON prints one.
inline std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (const char* e = c == '\b'   ? "\\b"
                                   : c == '\f' ? "\\f"
                                   : c == '\n' ? "\\n"
                                   : c == '\r' ? "\\r"
                                   : c == '\t' ? "\\t"
                                               : nullptr) {
            out += e;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + '"';
}

// A new ID for the machine, dated YYYYMMDDhhmm.
inline std::string rename_command(std::string_view id, std::string_view date)
{
    return R"({"device_id":{"id":)" + json_string(id) + R"(,"date":)" + json_string(date) + "}}";
}

}  // namespace protocol
