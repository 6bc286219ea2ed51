// The machine's availability as the daemon publishes it (RCNODE_MQTT_STATUS=on) on
// dev2app/<ID>/status: {"state":"online","model":"0101","version":"1.4.2","since":<unix>}
// or {"state":"offline"}, retained.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace console {

// One subscription takes both the reports (dev2app/<ID>) and the status below them.
inline std::string machine_topics(const std::string& id) { return "dev2app/" + id + "/#"; }
inline std::string status_topic(const std::string& id) { return "dev2app/" + id + "/status"; }

struct Status {
    std::string state;  // "online", "offline"
    std::string model, version;
    long long since = 0;  // 0: not given
};
// Nothing when the text is not a status ("state" missing or not a text).
std::optional<Status> parse_status(std::string_view payload);
// "online since 2026-12-22 09:00:00 (model 0101, version 1.4.2)" or "offline".
std::string status_text(const Status& s);

}  // namespace console
