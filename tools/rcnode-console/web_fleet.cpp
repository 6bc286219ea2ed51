/*
 * Turns broker messages into one row per machine and renders the rows as JSON for the page and as
 * text for Prometheus. Rows are made in message() alone; the threshold calls fill in or reschedule
 * the battery levels of rows that exist. A caller takes the due IDs from wanting_thresholds(),
 * then reports each outcome through thresholds() or thresholds_missed(). The public methods lock
 * the one mutex themselves, so they must not call each other; the helpers alarm() and up() take no
 * lock and work on what they are given.
 */
#include "web_fleet.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "actuation/models.h"
#include "common/json.h"
#include "web_server.h"

namespace console::web {

namespace {

// Reads a leading number and ignores what follows it, so "11.9V" gives 11.9. Empty text, text
// without a number, a value out of range and "nan" or "inf" give nullopt.
std::optional<double> number(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const double v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    if (text.empty() || end == text.c_str() || errno == ERANGE || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// A label value as the exposition format escapes it.
std::string label(const std::string& v)
{
    // A raw newline would end the sample's line and a raw quote the label, hence the escapes: a"b
    // becomes a\"b.
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string value(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

}  // namespace

bool Fleet::message(const std::string& topic, const std::string& payload, double now)
{
    const std::string head = "dev2app/";
    if (topic.rfind(head, 0) != 0)
        return false;
    std::string id = topic.substr(head.size());
    // The length must exceed 7 so that something is left for the ID: "ab/status" has 9 characters
    // and gives "ab", while "/status" alone is not cut.
    const bool status = id.size() > 7 && id.compare(id.size() - 7, 7, "/status") == 0;
    if (status)
        id.resize(id.size() - 7);
    if (!id_usable(id))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (status && payload.empty()) {
        rows_.erase(id);  // a retired machine's state taken off the broker
        return true;
    }
    std::optional<Report> report;
    // Either kind of message is parsed before a row is made, so a malformed one leaves the table
    // as it was. Text that is not JSON leaves st null, which cJSON's lookups accept and answer
    // with null.
    JsonPtr st;
    if (status) {
        st.reset(cJSON_ParseWithLength(payload.data(), payload.size()));
        if (!cJSON_IsString(cJSON_GetObjectItemCaseSensitive(st.get(), "state")))
            return false;
    } else if (!(report = parse_report(payload))) {
        return false;
    }
    // A full table turns away new IDs alone; machines already in it go on being updated.
    if (rows_.size() >= kRowsMax && rows_.find(id) == rows_.end())
        return false;
    auto [it, fresh] = rows_.try_emplace(id);
    Row& r = it->second;
    // The ID supplies the model, name and judged flag once, when the row is made. A status message
    // may replace the model's text later, but leaves judged alone.
    if (fresh) {
        const Model m = model_for_id(id);
        r.model = m.key;
        r.name = m.name;
        r.judged = m.profile && m.profile->battery_alarm;
    }
    if (status) {
        r.state = printable(cJSON_GetObjectItemCaseSensitive(st.get(), "state")->valuestring, 20);
        for (const char* name : {"model", "version"}) {
            const cJSON* v = cJSON_GetObjectItemCaseSensitive(st.get(), name);
            // The first letter tells the two names apart: "model" goes to r.model and "version" to
            // r.version.
            if (cJSON_IsString(v))
                (name[0] == 'm' ? r.model : r.version) = printable(v->valuestring, 64);
        }
        // A machine that came up again has read its settings again.
        if (r.state == "online") {
            r.asked = false;
            r.ask_after = 0;
        }
    } else {
        // A field that does not parse clears the earlier reading, so an old voltage is not shown
        // as part of a new report. The version differs: an empty one keeps what was known.
        r.V = number(report->voltage);
        r.I = number(report->current);
        r.T = number(report->temperature);
        r.ip = printable(report->ip, 64);
        std::string v = report->version;
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
            v.pop_back();
        if (!v.empty())
            r.version = printable(v, 64);
        r.last_report = now;
    }
    return true;
}

// An ID without a row is ignored. The row's asked flag stays set, so the machine is not asked
// about again until it says "online".
void Fleet::thresholds(const std::string& id, Thresholds t)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rows_.find(id);
    if (it != rows_.end())
        it->second.limits = t;
}

std::vector<std::string> Fleet::wanting_thresholds(double now)
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, r] : rows_) {
        // Checked and marked under one lock, so two callers cannot be given the same ID for one
        // round.
        if (r.judged && !r.asked && now >= r.ask_after) {
            r.asked = true;
            out.push_back(id);
        }
    }
    return out;
}

void Fleet::thresholds_missed(const std::string& id, double again)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rows_.find(id);
    // If the machine said "online" while the question was out, asked is already false and
    // ask_after 0; the row then stays due at once instead of being put off.
    if (it != rows_.end() && it->second.asked) {
        it->second.asked = false;
        it->second.ask_after = again;
    }
}

// An empty result means no verdict: the model is not judged, or the levels or the voltage are
// unknown. The change level is tested first because a voltage under both must give the stronger
// word: with warn 11 and change 10, 9.8 V gives "change battery", 10.5 V "warning" and 11 V "ok".
std::string Fleet::alarm(const Row& r)
{
    if (!r.judged || !r.limits || !r.V)
        return "";
    if (*r.V < r.limits->change)
        return "change battery";
    if (*r.V < r.limits->warn)
        return "warning";
    return "ok";
}

namespace {

// Online: not said offline, not stale, and said online or reporting.
bool up(const std::string& state, double last_report, double now)
{
    // A negative last_report means no report yet, which is not stale: "online" alone is then
    // enough. With a last report at 89 and now at 100, the age of 11 s makes the machine down even
    // if its state is "online".
    const bool fresh = last_report >= 0 && now - last_report < Fleet::kStaleS;
    if (state == "offline" || (last_report >= 0 && !fresh))
        return false;
    return state == "online" || fresh;
}

}  // namespace

bool Fleet::online(const std::string& id, double now) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rows_.find(id);
    return it != rows_.end() && up(it->second.state, it->second.last_report, now);
}

std::string Fleet::json(double now) const
{
    JsonPtr o(cJSON_CreateObject());
    cJSON_AddNumberToObject(o.get(), "stale_after", kStaleS);
    // The list belongs to o, and each m belongs to the list once added, so freeing o frees them
    // all.
    cJSON* list = cJSON_AddArrayToObject(o.get(), "machines");
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, r] : rows_) {
        cJSON* m = cJSON_CreateObject();
        cJSON_AddStringToObject(m, "id", id.c_str());
        cJSON_AddStringToObject(m, "model", r.model.c_str());
        cJSON_AddStringToObject(m, "name", r.name.c_str());
        const bool stale = r.last_report >= 0 && now - r.last_report >= kStaleS;
        cJSON_AddStringToObject(m, "state", r.state.empty() ? "unknown" : r.state.c_str());
        cJSON_AddBoolToObject(m, "online", up(r.state, r.last_report, now));
        cJSON_AddBoolToObject(m, "stale", stale);
        // Rounded to tenths: an age of 3.14 s becomes 31.4, then 31, then 3.1. A value not known
        // is sent as null, so the keys are the same for each machine.
        if (r.last_report >= 0)
            cJSON_AddNumberToObject(m, "age", std::round((now - r.last_report) * 10) / 10);
        else
            cJSON_AddNullToObject(m, "age");
        for (auto [name, v] : {std::pair{"V", r.V}, std::pair{"I", r.I}, std::pair{"T", r.T}}) {
            if (v)
                cJSON_AddNumberToObject(m, name, *v);
            else
                cJSON_AddNullToObject(m, name);
        }
        cJSON_AddStringToObject(m, "alarm", alarm(r).c_str());
        cJSON_AddStringToObject(m, "version", r.version.c_str());
        cJSON_AddItemToArray(list, m);
    }
    return print(o.get());
}

std::string Fleet::metrics(double now, const Counters& c) const
{
    struct Gauge {
        const char* name;
        const char* help;
        std::vector<std::string> lines;
    };
    // The loop below fills these by index, so the order here and the numbers g[0] to g[6] must
    // change together. Lines are gathered per metric because the format wants all samples of one
    // metric in one group.
    Gauge g[] = {
        {"rcnode_online", "1 while the machine is online and reporting, else 0.", {}},
        {"rcnode_report_age_seconds", "Seconds since the machine's last telemetry report.", {}},
        {"rcnode_battery_volts", "Bus voltage of the last report.", {}},
        {"rcnode_battery_amperes", "Current of the last report.", {}},
        {"rcnode_cpu_celsius", "CPU temperature of the last report.", {}},
        {"rcnode_battery_warning_volts", "The warning level the settings service gives the machine.", {}},
        {"rcnode_battery_change_volts", "The change-battery level the settings service gives the machine.", {}},
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, r] : rows_) {
            const std::string labels = "{id=\"" + label(id) + "\",model=\"" + label(r.model) + "\"} ";
            g[0].lines.push_back(labels + (up(r.state, r.last_report, now) ? "1" : "0"));
            // An unknown value gets no sample at all, since a 0 would read as a measurement. The
            // two levels are also left out when they are not above 0.
            if (r.last_report >= 0)
                g[1].lines.push_back(labels + value(now - r.last_report));
            if (r.V)
                g[2].lines.push_back(labels + value(*r.V));
            if (r.I)
                g[3].lines.push_back(labels + value(*r.I));
            if (r.T)
                g[4].lines.push_back(labels + value(*r.T));
            if (r.limits && r.limits->warn > 0)
                g[5].lines.push_back(labels + value(r.limits->warn));
            if (r.limits && r.limits->change > 0)
                g[6].lines.push_back(labels + value(r.limits->change));
        }
    }
    std::string out;
    for (const Gauge& x : g) {
        out += std::string("# HELP ") + x.name + " " + x.help + "\n# TYPE " + x.name + " gauge\n";
        for (const std::string& l : x.lines)
            out += std::string(x.name) + l + "\n";
    }
    out += "# HELP rcnode_dashboard_commands_sent_total Commands this dashboard published.\n"
           "# TYPE rcnode_dashboard_commands_sent_total counter\n"
           "rcnode_dashboard_commands_sent_total " + std::to_string(c.sent) + "\n"
           "# HELP rcnode_dashboard_commands_refused_total Commands this dashboard refused.\n"
           "# TYPE rcnode_dashboard_commands_refused_total counter\n"
           "rcnode_dashboard_commands_refused_total " + std::to_string(c.refused) + "\n"
           "# HELP rcnode_dashboard_event_streams Event streams open now.\n"
           "# TYPE rcnode_dashboard_event_streams gauge\n"
           "rcnode_dashboard_event_streams " + std::to_string(c.streams) + "\n";
    return out;
}

}  // namespace console::web
