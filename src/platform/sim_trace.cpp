// The sim board's trace: one JSON object per line. Lines wait in one buffer, in the
// order they were made, and leave with a single O_APPEND write: at once, or at the end
// of a batch (a command, a watchdog tick), so lines from several threads never
// interleave and the file stays in time order.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "platform/detail.h"
#include "platform/files.h"
#include "platform/trace.h"
#include "platform/trace_batch.h"

namespace platform::detail {
namespace {

std::mutex trace_mutex;
int trace_fd = -1;
// Read without the lock by every TraceLine: with no trace file, no text is built.
std::atomic<bool> trace_on{false};
// Lines not yet in the file, in order; written by the first call that does not batch.
std::string pending;
// Past this, a batch writes what it has at once.
constexpr size_t kPendingMax = size_t{16} * 1024;
thread_local int batch_depth = 0;

// Leaving out repeated writes (trace_set_repeats): per output the last value written and
// the latest repeat of it not yet in the file, with its order of arrival.
bool repeats_ends_only = false;
struct Output {
    long long value;
    std::string held;
    unsigned long long seq = 0;
};
std::map<std::pair<std::string, long long>, Output> outputs;
unsigned long long held_seq = 0;

bool is_output_write(const char* op)
{
    return std::strcmp(op, trace_op::kDigitalWrite) == 0 || std::strcmp(op, trace_op::kPwmWrite) == 0 ||
           std::strcmp(op, trace_op::kSoftPwmWrite) == 0;
}

// Caller holds trace_mutex.
void write_pending()
{
    if (!pending.empty() && trace_fd >= 0)
        write_all(trace_fd, pending.data(), pending.size());
    pending.clear();
}

// Caller holds trace_mutex: the held repeats join the pending lines in the order they came.
void write_held()
{
    std::vector<std::pair<unsigned long long, std::string*>> held;
    for (auto& [key, out] : outputs) {
        if (!out.held.empty())
            held.emplace_back(out.seq, &out.held);
    }
    std::sort(held.begin(), held.end());
    for (auto& [seq, line] : held) {
        pending += *line;
        line->clear();
    }
}

}  // namespace

void trace_set_repeats(bool ends_only)
{
    std::lock_guard<std::mutex> lock(trace_mutex);
    if (trace_fd >= 0)
        write_held();
    write_pending();
    outputs.clear();
    repeats_ends_only = ends_only;
}

void trace_open(const std::string& path)
{
    std::lock_guard<std::mutex> lock(trace_mutex);
    write_pending();
    trace_on.store(false);
    if (trace_fd >= 0) {
        ::close(trace_fd);
        trace_fd = -1;
    }
    if (path.empty())
        return;
    // Never through a link: the folder's owner must not choose the file root writes.
    trace_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (trace_fd < 0 && errno == ELOOP) {
        std::fprintf(stderr, "rcnode: refusing to write the sim trace through the symbolic link %s\n", path.c_str());
    } else if (trace_fd < 0) {
        char why[128];  // strerror_r: strerror may share one buffer between threads
        std::fprintf(stderr, "rcnode: cannot open sim trace %s: %s\n", path.c_str(),
                     strerror_r(errno, why, sizeof why));
    }
    trace_on.store(trace_fd >= 0);
}

void trace_batch_begin() { ++batch_depth; }

void trace_batch_end()
{
    if (batch_depth > 0 && --batch_depth == 0) {
        std::lock_guard<std::mutex> lock(trace_mutex);
        write_pending();
    }
}

std::string json_quote(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string trace_stamp(const timespec& time)
{
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%lld.%06ld", static_cast<long long>(time.tv_sec), time.tv_nsec / 1000);
    return stamp;
}

namespace {

void append_key(std::string& body, const char* key)
{
    // Keys are the writer's own identifiers: nothing in them needs an escape.
    body += ",\"";
    body += key;
    body += "\":";
}

void append_number(std::string& body, long long value)
{
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    body.append(buf, end);
}

}  // namespace

TraceLine::TraceLine(const char* op) : on_(trace_on.load(std::memory_order_relaxed)), op_(op)
{
    if (!on_)
        return;
    clock_gettime(CLOCK_MONOTONIC, &t_);
    body_.reserve(64);
    append_key(body_, "op");
    body_ += json_quote(op);
}

TraceLine& TraceLine::num(const char* key, long long value)
{
    if (!on_)
        return *this;
    if (std::strcmp(key, "pin") == 0)
        pin_ = value;
    else if (std::strcmp(key, "value") == 0)
        value_ = value;
    append_key(body_, key);
    append_number(body_, value);
    return *this;
}

TraceLine& TraceLine::at(double t)
{
    t_.tv_sec = static_cast<time_t>(t);
    t_.tv_nsec = static_cast<long>((t - static_cast<double>(t_.tv_sec)) * 1e9);
    return *this;
}

TraceLine& TraceLine::raw(std::string_view fields)
{
    body_ += fields;
    return *this;
}

TraceLine& TraceLine::str(const char* key, std::string_view value)
{
    if (!on_)
        return *this;
    append_key(body_, key);
    body_ += json_quote(value);
    return *this;
}

TraceLine& TraceLine::strs(const char* key, const std::vector<std::string>& values)
{
    if (!on_)
        return *this;
    append_key(body_, key);
    body_ += '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            body_ += ',';
        body_ += json_quote(values[i]);
    }
    body_ += ']';
    return *this;
}

TraceLine& TraceLine::bytes(const char* key, const uint8_t* data, size_t count)
{
    if (!on_)
        return *this;
    append_key(body_, key);
    body_ += '[';
    for (size_t i = 0; i < count; ++i) {
        if (i)
            body_ += ',';
        append_number(body_, data[i]);
    }
    body_ += ']';
    return *this;
}

void TraceLine::emit()
{
    if (!on_)
        return;
    std::lock_guard<std::mutex> lock(trace_mutex);
    if (trace_fd < 0)
        return;
    // Times in the file never go backwards: a line stamped before the last one written
    // takes that one's time.
    static timespec last{};
    if (t_.tv_sec < last.tv_sec || (t_.tv_sec == last.tv_sec && t_.tv_nsec < last.tv_nsec))
        t_ = last;
    last = t_;
    if (!repeats_ends_only) {
        // Straight into the waiting lines: no text of its own.
        pending += "{\"t\":";
        pending += trace_stamp(t_);
        pending += body_;
        pending += "}\n";
        if (batch_depth == 0 || pending.size() >= kPendingMax)
            write_pending();
        return;
    }
    // Of a run of identical writes to an output the latest repeat waits for the next line.
    std::string line = "{\"t\":" + trace_stamp(t_) + body_ + "}\n";
    if (pin_ >= 0 && is_output_write(op_)) {
        auto [it, fresh] = outputs.try_emplace({op_, pin_}, Output{value_, {}, 0});
        if (!fresh && it->second.value == value_) {
            it->second.held = std::move(line);
            it->second.seq = ++held_seq;
            return;
        }
        it->second.value = value_;
    }
    write_held();
    pending += line;
    if (batch_depth == 0 || pending.size() >= kPendingMax)
        write_pending();
}

}  // namespace platform::detail

namespace platform {

TraceBatch::TraceBatch() { detail::trace_batch_begin(); }
TraceBatch::~TraceBatch() { detail::trace_batch_end(); }

}  // namespace platform
