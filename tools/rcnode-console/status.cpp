/*
 * Reads the machine's availability message into a Status and writes a Status as one line of text.
 */
#include "status.h"

#include <cjson/cJSON.h>
#include <time.h>

#include <cmath>

#include "common/json.h"
#include "console.h"

namespace console {

std::optional<Status> parse_status(std::string_view payload)
{
    // Text that is not JSON gives a null root. The cJSON lookups and type checks accept null, so
    // it ends in the same nullopt as a missing "state".
    JsonPtr root(cJSON_ParseWithLength(payload.data(), payload.size()));
    const cJSON* state = cJSON_GetObjectItemCaseSensitive(root.get(), "state");
    if (!cJSON_IsString(state))
        return std::nullopt;
    auto text = [&](const char* name) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(root.get(), name);
        return cJSON_IsString(v) ? printable(v->valuestring, 32) : std::string();
    };
    Status s{printable(state->valuestring, 16), text("model"), text("version")};
    const cJSON* since = cJSON_GetObjectItemCaseSensitive(root.get(), "since");
    // The bounds keep the cast to long long defined; any other value leaves since at 0, which
    // means not given.
    if (cJSON_IsNumber(since) && std::isfinite(since->valuedouble) && since->valuedouble > 0 &&
        since->valuedouble < 1e12)
        s.since = static_cast<long long>(since->valuedouble);
    return s;
}

std::string status_text(const Status& s)
{
    std::string out = s.state;
    if (s.since > 0) {
        const time_t t = static_cast<time_t>(s.since);
        tm tm{};
        char when[32];
        // If the time cannot be converted, the text goes on without its "since" part.
        if (localtime_r(&t, &tm) && strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm))
            out += std::string(" since ") + when;
    }
    std::string extra;
    if (!s.model.empty())
        extra = "model " + s.model;
    // The comma is added only after a model, so a version alone gives "(version 1.4.2)".
    if (!s.version.empty())
        extra += (extra.empty() ? "" : ", ") + std::string("version ") + s.version;
    return extra.empty() ? out : out + " (" + extra + ")";
}

}  // namespace console
