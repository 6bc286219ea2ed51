#include "support/trace.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/poll.h"

namespace {

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};

std::optional<int> int_member(const cJSON* obj, const char* name)
{
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (!cJSON_IsNumber(m))
        return std::nullopt;
    return static_cast<int>(m->valuedouble);
}

std::string str_member(const cJSON* obj, const char* name)
{
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(m) ? m->valuestring : "";
}

TraceEvent parse_line(const std::string& line)
{
    std::unique_ptr<cJSON, JsonDeleter> root(cJSON_Parse(line.c_str()));
    const cJSON* t = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "t") : nullptr;
    const cJSON* op = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "op") : nullptr;
    if (!cJSON_IsObject(root.get()) || !cJSON_IsNumber(t) || !cJSON_IsString(op))
        throw std::runtime_error("bad trace line: " + line);
    TraceEvent ev;
    ev.line = line;
    ev.t = t->valuedouble;
    ev.op = op->valuestring;
    ev.pin = int_member(root.get(), "pin");
    ev.value = int_member(root.get(), "value");
    ev.range = int_member(root.get(), "range");
    if (const cJSON* a = cJSON_GetObjectItemCaseSensitive(root.get(), "address"); cJSON_IsNumber(a))
        ev.address = static_cast<long>(a->valuedouble);
    ev.path = str_member(root.get(), "path");
    ev.command = str_member(root.get(), "command");
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root.get(), "argv")) if (cJSON_IsString(item))
        ev.argv.emplace_back(item->valuestring);
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root.get(), "bytes")) if (cJSON_IsNumber(item))
        ev.bytes.push_back(static_cast<int>(item->valuedouble));
    return ev;
}

std::string num(const std::optional<int>& v) { return v ? std::to_string(*v) : "?"; }

std::string hex(long v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%02lx", v);
    return buf;
}

}  // namespace

std::vector<TraceEvent> read_trace(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<TraceEvent> events;
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (nl > start)
            events.push_back(parse_line(all.substr(start, nl - start)));
    }
    return events;
}

std::vector<TraceEvent> trace_since(const std::vector<TraceEvent>& events, size_t from)
{
    if (from >= events.size())
        return {};
    return {events.begin() + static_cast<std::ptrdiff_t>(from), events.end()};
}

std::vector<TraceEvent> trace_ops(const std::vector<TraceEvent>& events, std::vector<std::string_view> ops)
{
    std::vector<TraceEvent> out;
    for (const TraceEvent& ev : events)
        for (std::string_view op : ops)
            if (ev.op == op) {
                out.push_back(ev);
                break;
            }
    return out;
}

std::vector<TraceEvent> trace_ops(const std::vector<TraceEvent>& events, std::string_view op)
{
    return trace_ops(events, std::vector<std::string_view>{op});
}

std::string trace_compact(const TraceEvent& ev)
{
    std::string args;
    auto add = [&args](const std::string& a) {
        if (!args.empty())
            args += ',';
        args += a;
    };
    if (ev.op == "i2c_open") {
        add(ev.path);
    } else if (ev.op == "i2c_slave") {
        add(ev.address ? hex(*ev.address) : "?");
    } else if (ev.op == "i2c_write" || ev.op == "i2c_read") {
        for (int b : ev.bytes)
            add(hex(b));
    } else if (ev.op == "shell") {
        args = ev.command;
    } else if (ev.op == "exec") {
        for (const std::string& a : ev.argv)
            add(a);
    } else if (ev.op != "wiringPiSetup" && ev.op != "i2c_close") {
        add(num(ev.pin));
        add(num(ev.value));
        if (ev.op == "softPwmCreate")
            add(num(ev.range));
    }
    return ev.op + "(" + args + ")";
}

std::vector<std::string> trace_compact(const std::vector<TraceEvent>& events)
{
    std::vector<std::string> out;
    out.reserve(events.size());
    for (const TraceEvent& ev : events)
        out.push_back(trace_compact(ev));
    return out;
}

bool wait_for_trace(const std::string& path, const std::function<bool(const std::vector<TraceEvent>&)>& pred,
                    std::chrono::milliseconds timeout)
{
    return poll_until([&] { return pred(read_trace(path)); }, timeout);
}

double trace_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
