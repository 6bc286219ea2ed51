/*
 * Turns the trace file into events, picks out the ones a test cares about and renders them as
 * short strings to compare. Tests usually go from read_trace through trace_since or trace_ops to
 * trace_compact. Nothing is cached between calls: wait_for_trace reads the file from the start on
 * each try, so its predicate sees the whole history and not just new events.
 */
#include "support/trace.h"
#include "platform/trace.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/poll.h"

namespace {

// Turns the parser's empty result into an exception, so a malformed line fails the test instead of
// dropping out of the events.
TraceEvent parse_line(std::string_view line)
{
    std::optional<TraceEvent> ev = parse_trace_line(line);
    if (!ev)
        throw std::runtime_error("bad trace line: " + std::string(line));
    return std::move(*ev);
}

// A field the event lacks shows as "?", which makes a comparison fail visibly without
// dereferencing an empty optional.
std::string num(const std::optional<int>& v) { return v ? std::to_string(*v) : "?"; }

// At least two digits: 5 gives 0x05 and 64 gives 0x40.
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
    // Only text ended by a newline is parsed. From "A\n\nB" the loop takes A, skips the blank line
    // and leaves B for a later read, when its newline is there.
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (nl > start)
            events.push_back(parse_line(std::string_view(all).substr(start, nl - start)));
    }
    return events;
}

std::vector<TraceEvent> trace_since(const std::vector<TraceEvent>& events, size_t from)
{
    // Without this check the begin iterator would move past the end.
    if (from >= events.size())
        return {};
    return {events.begin() + static_cast<std::ptrdiff_t>(from), events.end()};
}

// The events keep their trace order, whatever the order of ops. The break stops an op listed twice
// from adding its event twice.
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
    // The spelled-out vector type selects the other overload.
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
    if (ev.op == trace_op::kI2cOpen) {
        add(ev.path);
    } else if (ev.op == trace_op::kI2cSlave) {
        add(ev.address ? hex(*ev.address) : "?");
    } else if (ev.op == trace_op::kI2cWrite || ev.op == trace_op::kI2cRead) {
        for (int b : ev.bytes)
            add(hex(b));
    } else if (ev.op == trace_op::kShell) {
        // Taken whole, as a command is a single text and not a list of arguments.
        args = ev.command;
    } else if (ev.op == trace_op::kExec) {
        for (const std::string& a : ev.argv)
            add(a);
    } else if (ev.op != trace_op::kWiringPiSetup && ev.op != trace_op::kI2cClose) {
        // The remaining ops, named here or not, share the pin and value form: pin 21 with value 75
        // becomes pwmWrite(21,75).
        add(num(ev.pin));
        add(num(ev.value));
        if (ev.op == trace_op::kSoftPwmCreate)
            add(num(ev.range));
    }
    return ev.op + "(" + args + ")";
}

// One string per event, in the same order.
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

// Seconds as a double: 12 s and 500000000 ns give 12.5.
double trace_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
