// The machine's state the dashboard keeps and sends: telemetry, availability, the alarm
// thresholds, the simulated board's outputs and the broker link.
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <cmath>
#include <cstdlib>
#include <algorithm>

#include <curl/curl.h>

#include "actuation/models.h"
#include "common/config.h"
#include "common/json.h"
#include "status.h"
#include "web_server.h"

namespace console {

namespace web {

std::string print(const cJSON* j)
{
    char* text = cJSON_PrintUnformatted(j);
    std::string out = text ? text : "";
    cJSON_free(text);
    return out;
}

long long unix_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double monotonic_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

namespace {

// The number at the start of a report field ("45.23°C"), or nothing.
void add_number(cJSON* o, const char* name, const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    double v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    if (text.empty() || end == text.c_str() || errno == ERANGE || !std::isfinite(v))
        cJSON_AddNullToObject(o, name);
    else
        cJSON_AddNumberToObject(o, name, v);
}

size_t collect(void* data, size_t size, size_t n, void* out)
{
    auto* s = static_cast<std::string*>(out);
    if (s->size() + size * n > 65536)
        return 0;
    s->append(static_cast<const char*>(data), size * n);
    return size * n;
}

// Why the settings service gave no thresholds, at most every 10 s: it is asked again soon.
void say_missed(const std::string& id, const std::string& why)
{
    static std::mutex mutex;
    static double last = -1e9;
    std::lock_guard<std::mutex> lock(mutex);
    const double now = monotonic_s();
    if (now - last < 10)
        return;
    last = now;
    std::fprintf(stderr, "rcnode-console: no alarm thresholds for %s from the settings service: %s\n", id.c_str(),
                 why.c_str());
}

}  // namespace

std::optional<std::string> fetch_thresholds(const std::string& id)
{
    CURL* curl = curl_easy_init();
    if (!curl)
        return std::nullopt;
    JsonPtr req(cJSON_CreateObject());
    cJSON_AddStringToObject(req.get(), "device_id", id.c_str());
    const std::string body = print(req.get());
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    const std::string url = settings().settings_url;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        say_missed(id, curl_easy_strerror(rc));
        return std::nullopt;
    }
    JsonPtr root(cJSON_Parse(answer.c_str()));
    const cJSON* data = cJSON_GetObjectItem(root.get(), "data");
    const cJSON* code = cJSON_GetObjectItem(root.get(), "errCode");
    if (!data || !code || (cJSON_IsNumber(code) && code->valueint != 0)) {
        say_missed(id, "an answer without data or with an error code");
        return std::nullopt;
    }
    // A threshold the answer leaves out stays at the daemon's 0 V.
    JsonPtr o(cJSON_CreateObject());
    for (const char* name : {"warn_voltage", "err_voltage"}) {
        const cJSON* v = cJSON_GetObjectItem(data, name);
        cJSON_AddNumberToObject(o.get(), name,
                                cJSON_IsNumber(v) && std::isfinite(v->valuedouble) ? v->valuedouble : 0.0);
    }
    // The daemon sounds the buzzer unless the answer says false.
    cJSON_AddBoolToObject(o.get(), "enable_buzzer", !cJSON_IsFalse(cJSON_GetObjectItem(data, "enable_buzzer")));
    return print(o.get());
}

}  // namespace web

using web::add_number;
using web::print;

std::string report_json(const Report& r, long long ms)
{
    JsonPtr o(cJSON_CreateObject());
    cJSON_AddNumberToObject(o.get(), "t", static_cast<double>(ms));
    add_number(o.get(), "V", r.voltage);
    add_number(o.get(), "I", r.current);
    add_number(o.get(), "T", r.temperature);
    cJSON_AddStringToObject(o.get(), "ip", r.ip.c_str());
    cJSON_AddStringToObject(o.get(), "version", r.version.c_str());
    cJSON_AddStringToObject(o.get(), "temperature", r.temperature.c_str());
    return print(o.get());
}

std::optional<std::string> status_json(std::string_view payload)
{
    JsonPtr in(cJSON_ParseWithLength(payload.data(), payload.size()));
    const cJSON* state = cJSON_GetObjectItemCaseSensitive(in.get(), "state");
    if (!cJSON_IsString(state))
        return std::nullopt;
    JsonPtr o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "state", printable(state->valuestring, 20).c_str());
    for (const char* name : {"model", "version"}) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(in.get(), name);
        if (cJSON_IsString(v))
            cJSON_AddStringToObject(o.get(), name, printable(v->valuestring, 64).c_str());
    }
    const cJSON* since = cJSON_GetObjectItemCaseSensitive(in.get(), "since");
    if (cJSON_IsNumber(since) && std::isfinite(since->valuedouble))
        cJSON_AddNumberToObject(o.get(), "since", since->valuedouble);
    return print(o.get());
}

namespace web {

void Server::on_message(const std::string& t, const std::string& payload)
{
    // The fleet first: the machines' states below are read from it.
    fleet_.message(t, payload, monotonic_s());
    const std::string head = "dev2app/";
    if (t.rfind(head, 0) == 0) {
        std::string id = t.substr(head.size());
        const bool status = id.size() > 7 && id.compare(id.size() - 7, 7, "/status") == 0;
        if (status)
            id.resize(id.size() - 7);
        Machine* m = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = machines_.find(id);
            m = it == machines_.end() ? nullptr : it->second.get();
        }
        if (m && !status) {
            if (std::optional<Report> r = parse_report(payload))
                m->hub.publish("telemetry", report_json(*r, unix_ms()));
        } else if (m) {
            if (std::optional<std::string> s = status_json(payload)) {
                m->hub.publish("status", *s);
                // A machine that came up again has read its settings again.
                std::lock_guard<std::mutex> lock(mutex_);
                m->refetch = true;
                m->refetch_after = 0;
                wake_.notify_all();
            }
        }
    }
    link_state();
    machine_state();
}

bool Server::online(const Machine& m) { return link_.connected() && fleet_.online(m.id, monotonic_s()); }

// The pages are told when commands can go, so that they offer them only then.
void Server::machine_state()
{
    std::vector<Machine*> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, m] : machines_)
            all.push_back(m.get());
    }
    for (Machine* m : all) {
        const bool up = online(*m);
        std::lock_guard<std::mutex> lock(mutex_);
        if (m->online_known == static_cast<int>(up))
            continue;
        m->online_known = up;
        JsonPtr o(cJSON_CreateObject());
        cJSON_AddBoolToObject(o.get(), "online", up);
        m->hub.publish("machine", print(o.get()));
    }
}

void Server::link_state()
{
    const bool c = link_.connected();
    JsonPtr o(cJSON_CreateObject());
    cJSON_AddBoolToObject(o.get(), "connected", c);
    cJSON_AddStringToObject(o.get(), "text", link_.state_text().c_str());
    const std::string text = print(o.get());
    std::lock_guard<std::mutex> lock(mutex_);
    if (text == last_link_)
        return;
    last_link_ = text;
    for (auto& [id, m] : machines_)
        m->hub.publish("link", text);
}

// The thresholds of each machine with pages when it (re)starts, and those of every machine
// the fleet page and /metrics judge, once each and again when it comes up again. A service
// that does not answer is asked again a little later: a missed answer is not for good.
void Server::thresholds_loop()
{
    constexpr double kRetryS = 2;
    auto due_now = [](const Machine& m, double now) { return m.refetch && now >= m.refetch_after; };
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_.load()) {
        const double now = monotonic_s();
        std::vector<Machine*> due;
        for (auto& [id, m] : machines_) {
            if (!due_now(*m, now))
                continue;
            // Only the models that run the battery alarm judge their battery.
            if (m->model.profile && m->model.profile->battery_alarm)
                due.push_back(m.get());
            m->refetch = false;
        }
        lock.unlock();
        std::vector<Machine*> missed;
        for (Machine* m : due) {
            if (std::optional<std::string> t = fetch_thresholds(m->id))
                m->hub.publish("thresholds", *t);
            else
                missed.push_back(m);
        }
        for (const std::string& id : fleet_.wanting_thresholds(now)) {
            if (stop_.load())
                break;
            if (std::optional<std::string> t = fetch_thresholds(id)) {
                JsonPtr j(cJSON_Parse(t->c_str()));
                fleet_.thresholds(id, {cJSON_GetObjectItem(j.get(), "warn_voltage")->valuedouble,
                                       cJSON_GetObjectItem(j.get(), "err_voltage")->valuedouble});
            } else {
                fleet_.thresholds_missed(id, monotonic_s() + kRetryS);
            }
        }
        lock.lock();
        for (Machine* m : missed) {
            // Unless it came up again meanwhile (then it is due at once).
            if (!m->refetch) {
                m->refetch = true;
                m->refetch_after = monotonic_s() + kRetryS;
            }
        }
        wake_.wait_for(lock, std::chrono::seconds(1), [&] {
            const double t = monotonic_s();
            return stop_.load() ||
                   std::any_of(machines_.begin(), machines_.end(), [&](auto& e) { return due_now(*e.second, t); });
        });
    }
}

// Every 100 ms: the trace's new lines and the broker link's state.
void Server::tick()
{
    TraceTail tail(inv_.trace);
    std::string last;
    double last_sent = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_.load()) {
        lock.unlock();
        bool restarted = false;
        std::vector<std::string> lines = inv_.trace.empty() ? std::vector<std::string>() : tail.poll(restarted);
        // A new run starts at its origin: the pages forget the old path.
        bool world_reset = false;
        if (restarted) {
            view_.clear();
            world_reset = !world_.empty();
            world_.clear();
        }
        for (const std::string& l : lines) {
            view_.apply_line(l);
            if (l.find(R"("op":"world")") != std::string::npos) {
                if (std::optional<TraceEvent> ev = parse_trace_line(l))
                    world_.apply(*ev);
            }
        }
        const double now = monotonic_s();
        world_state(now, world_reset);
        std::string o = inv_.trace.empty() ? std::string() : outputs_json(now);
        // The ages in the text move on: a change is sent at once, the same text each second.
        if (!inv_.trace.empty() && (o != last || now - last_sent >= 1.0)) {
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (auto it = machines_.find(id_); it != machines_.end())
                    it->second->hub.publish("outputs", o);
            }
            last = std::move(o);
            last_sent = now;
        }
        link_state();
        lock.lock();
        wake_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop_.load(); });
    }
}

// The new poses of this beat go to the open pages as one event; a page that opens later
// gets the path of the last minute. Nothing while the trace has no world lines.
void Server::world_state(double now, bool reset)
{
    const bool pruned = world_.prune(now);
    if (!reset && !world_.has_new() && !pruned)
        return;
    const std::string full = world_.full_json(now);
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = machines_.find(id_);
    if (it == machines_.end())
        return;
    if (reset)
        it->second->hub.publish("world", full);
    else if (world_.has_new())
        it->second->hub.publish("world", world_.take_new(now), &full);
    else
        it->second->hub.keep("world", full);
}

std::string Server::outputs_json(double now) const
{
    JsonPtr o(cJSON_CreateObject());
    cJSON* lines = cJSON_AddArrayToObject(o.get(), "lines");
    for (const std::string& l : view_.describe(now))
        cJSON_AddItemToArray(lines, cJSON_CreateString(l.c_str()));
    cJSON_AddStringToObject(o.get(), "watchdog", view_.watchdog(now).c_str());
    cJSON* pins = cJSON_AddObjectToObject(o.get(), "pins");
    for (const std::vector<int>* list : {&model_.outputs, &model_.soft_pwm}) {
        for (int p : *list) {
            int v = view_.soft(p) >= 0 ? view_.soft(p) : view_.level(p);
            cJSON_AddNumberToObject(pins, std::to_string(p).c_str(), v);
        }
    }
    return print(o.get());
}

// What the page offers comes from the model's record: a pad where it drives, with the
// vals that move it; buttons for the outputs a person works by hand.
std::string Server::hello(const Machine& machine) const
{
    const Model& model = machine.model;
    JsonPtr o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "id", machine.id.c_str());
    cJSON_AddStringToObject(o.get(), "model", model.name.c_str());
    cJSON_AddNumberToObject(o.get(), "code", model.code);
    cJSON_AddNumberToObject(o.get(), "now", static_cast<double>(unix_ms()));
    cJSON_AddBoolToObject(o.get(), "trace", !inv_.trace.empty() && machine.id == id_);
    // The pan-tilt head turns left on "right": the keys mean what they show.
    cJSON_AddBoolToObject(o.get(), "swap_turn", arrow_mode(model.code, kLeft) != kLeft);
    cJSON* pins = cJSON_AddArrayToObject(o.get(), "pins");
    for (int p : model.outputs)
        cJSON_AddItemToArray(pins, cJSON_CreateNumber(p));
    for (int p : model.soft_pwm)
        cJSON_AddItemToArray(pins, cJSON_CreateNumber(p));
    const ModelProfile* m = model.profile;
    const bool drives = m && m->drive;
    cJSON_AddBoolToObject(o.get(), "drive", drives);
    cJSON_AddBoolToObject(o.get(), "battery_alarm", m && m->battery_alarm);
    if (drives) {
        cJSON_AddStringToObject(o.get(), "drive_keys", m->drive_keys);
        cJSON_AddStringToObject(o.get(), "turn_keys", m->turn_keys);
        cJSON* ranges = cJSON_AddObjectToObject(o.get(), "ranges");
        const char* names[] = {"", "forward", "reverse", "left", "right"};
        for (int mode = kForward; mode <= kRight; ++mode) {
            const ValRange r = val_range(model.code, mode);
            if (r.lo > r.hi)
                continue;
            cJSON* pair = cJSON_AddArrayToObject(ranges, names[mode]);
            cJSON_AddItemToArray(pair, cJSON_CreateNumber(r.lo));
            cJSON_AddItemToArray(pair, cJSON_CreateNumber(r.hi));
        }
    }
    cJSON* buttons = cJSON_AddArrayToObject(o.get(), "buttons");
    auto button = [&](int pin, const char* label) {
        cJSON* b = cJSON_CreateObject();
        cJSON_AddNumberToObject(b, "pin", pin);
        cJSON_AddStringToObject(b, "label", label);
        cJSON_AddItemToArray(buttons, b);
    };
    if (m) {
        button(16, "warning lamp");
        button(20, "battery lamp");
        button(22, "buzzer");
        for (const OutputMeaning& meaning : m->meanings) {
            if (meaning.kind == OutputKind::SoftPwm && std::string(meaning.name) == "shot")
                button(meaning.pin, "shot");
        }
        // A model without drive is worked by its plain outputs alone.
        if (!drives) {
            for (int p : model.outputs) {
                if (p != 16 && p != 20 && p != 22)
                    button(p, ("pin " + std::to_string(p)).c_str());
            }
        }
    }
    return print(o.get());
}

}  // namespace web
}  // namespace console
