/*
 * Turns one line of trace text into a TraceEvent. cJSON builds a tree, the time and op decide
 * whether the line counts at all, and small typed readers then copy out the other members. A
 * missing or wrongly typed optional member leaves its field empty instead of rejecting the line.
 * Everything is copied before the tree is freed on return.
 */
#include "platform/trace.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace {

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};

// Numbers out of range are clamped (as cJSON's valueint is): a file given to the console
// may hold anything.
template <typename T> std::optional<T> int_member(const cJSON* obj, const char* name)
{
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, name);
    // cJSON_IsNumber is false for a null pointer, so an absent member ends here too. NaN must go
    // before the clamp, which would pass it on to an undefined cast.
    if (!cJSON_IsNumber(m) || std::isnan(m->valuedouble))
        return std::nullopt;
    const double v = std::clamp(m->valuedouble, static_cast<double>(std::numeric_limits<T>::min()),
                                static_cast<double>(std::numeric_limits<T>::max()));
    // A 64-bit long's maximum rounds up to 2^63 as a double, which no long can hold, so the limit
    // is returned without a cast. Fractions are cut: 75.9 gives 75.
    return v >= static_cast<double>(std::numeric_limits<T>::max()) ? std::numeric_limits<T>::max() : static_cast<T>(v);
}

std::optional<double> real_member(const cJSON* obj, const char* name)
{
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (!cJSON_IsNumber(m) || !std::isfinite(m->valuedouble))
        return std::nullopt;
    return m->valuedouble;
}

std::string str_member(const cJSON* obj, const char* name)
{
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(m) ? m->valuestring : "";
}

}  // namespace

std::optional<TraceEvent> parse_trace_line(std::string_view line)
{
    std::unique_ptr<cJSON, JsonDeleter> root(cJSON_ParseWithLength(line.data(), line.size()));
    const cJSON* t = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "t") : nullptr;
    const cJSON* op = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "op") : nullptr;
    // A failed parse leaves root null, which cJSON_IsObject reports as false.
    if (!cJSON_IsObject(root.get()) || !cJSON_IsNumber(t) || !cJSON_IsString(op))
        return std::nullopt;
    TraceEvent ev;
    ev.line = line;
    ev.t = t->valuedouble;
    ev.op = op->valuestring;
    ev.pin = int_member<int>(root.get(), "pin");
    ev.value = int_member<int>(root.get(), "value");
    ev.range = int_member<int>(root.get(), "range");
    ev.address = int_member<long>(root.get(), "address");
    ev.path = str_member(root.get(), "path");
    ev.command = str_member(root.get(), "command");
    if (ev.op == trace_op::kWorld) {
        for (auto [field, name] : {std::pair{&TraceEvent::x, "x"}, {&TraceEvent::y, "y"},
                                   {&TraceEvent::heading, "heading"}, {&TraceEvent::speed, "speed"},
                                   {&TraceEvent::volts, "volts"}, {&TraceEvent::amps, "amps"},
                                   {&TraceEvent::pan, "pan"}, {&TraceEvent::tilt, "tilt"}})
            ev.*field = real_member(root.get(), name);
    }
    const cJSON* item = nullptr;
    // Elements that are not strings are skipped, so later ones move up: ["a",5,"b"] gives two
    // entries.
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root.get(), "argv")) if (cJSON_IsString(item))
        ev.argv.emplace_back(item->valuestring);
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root.get(), "bytes")) if (cJSON_IsNumber(item))
        ev.bytes.push_back(item->valueint);
    return ev;
}
