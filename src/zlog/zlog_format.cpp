/*
 * Turns a pattern such as "%-5V" into a list of pieces once, then renders those pieces for each
 * log event. compile_pattern gathers plain characters into Literal pieces and hands each
 * conversion to parse_conversion, which reads the host name or environment variable right then, so
 * later changes to them don't show. render walks the pieces in order and appends their text to the
 * caller's string, going through a scratch field where a width or precision applies. Time pieces
 * carry an id from compilation, which keys a small per-thread cache of their formatted text.
 */
#include "zlog/zlog_format.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "zlog/zlog.h"

namespace zlogimpl {

namespace {

struct LevelName {
    int level;
    const char* upper;
    const char* lower;
};

// Serves both directions of the lookup, number to name in find_level and name to number in
// level_by_name, so a level added here is known to both.
constexpr LevelName kLevels[] = {
    {ZLOG_LEVEL_DEBUG, "DEBUG", "debug"}, {ZLOG_LEVEL_INFO, "INFO", "info"},    {ZLOG_LEVEL_NOTICE, "NOTICE", "notice"},
    {ZLOG_LEVEL_WARN, "WARN", "warn"},    {ZLOG_LEVEL_ERROR, "ERROR", "error"}, {ZLOG_LEVEL_FATAL, "FATAL", "fatal"},
};

const LevelName* find_level(int level)
{
    for (const LevelName& l : kLevels)
        if (l.level == level)
            return &l;
    return nullptr;
}

// First byte of a time part that stands for sub-seconds. expand_time leaves such a part empty
// because its text changes within the second, and append_time fills it in from tv_nsec.
constexpr char kSubSecond = '\x01';

// Splits the inside of %d(...) at %ms and %us so strftime never sees them.
void split_time(std::string_view fmt, std::vector<std::string>& parts)
{
    std::string cur;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] == '%' && i + 1 < fmt.size()) {
            if (fmt[i + 1] == '%') {
                // The pair is copied whole for strftime to reduce to one '%'. Stepping over both
                // characters also keeps "%%ms" from being read as milliseconds; it prints "%ms".
                cur += "%%";
                ++i;
                continue;
            }
            std::string_view rest = fmt.substr(i + 1);
            if (rest.starts_with("ms") || rest.starts_with("us")) {
                if (!cur.empty())
                    parts.push_back(std::move(cur));
                // A moved-from string has an unspecified value, so it is cleared before more text
                // is added.
                cur.clear();
                // "%F %T.%ms" becomes two parts, "%F %T." and "\x01ms".
                parts.push_back(std::string(1, kSubSecond) + std::string(rest.substr(0, 2)));
                i += 2;
                continue;
            }
        }
        cur += fmt[i];
    }
    if (!cur.empty())
        parts.push_back(std::move(cur));
}

// The strftime parts of a time piece for one second, kept per thread: localtime_r and
// strftime cost more than the rest of a line, and lines come many to a second.
struct TimeText {
    // 0 marks a slot not yet used; the ids of time pieces start at 1.
    uint64_t id = 0;
    time_t sec = 0;
    std::vector<std::string> parts;  // empty where a sub-second part goes
};

void expand_time(const Piece& p, time_t secs, TimeText& t)
{
    tm local{};
    localtime_r(&secs, &local);
    // Kept parallel to p.time_parts, so append_time can use one index for both.
    t.parts.resize(p.time_parts.size());
    char buf[256];
    for (size_t i = 0; i < p.time_parts.size(); ++i) {
        const std::string& part = p.time_parts[i];
        std::string& text = t.parts[i];
        text.clear();
        if (!part.empty() && part[0] == kSubSecond)
            continue;
        size_t n = strftime(buf, sizeof buf, part.c_str(), &local);
        if (n > 0) {
            text.assign(buf, n);
        } else {
            // Either an empty expansion or more than the buffer holds.
            std::string big(4096, '\0');
            // A second 0 leaves the text empty, whether the part expands to nothing or needs more
            // than these 4096 bytes.
            n = strftime(big.data(), big.size(), part.c_str(), &local);
            text.assign(big.data(), n);
        }
    }
    t.id = p.time_id;
    t.sec = secs;
}

// A hit needs both the same piece and the same second. When only the second differs, the piece's
// own slot is refilled, so a piece never occupies two slots. The reference points into the
// thread's cache and holds until a later call in that thread refills the slot.
const TimeText& time_text(const Piece& p, time_t secs)
{
    thread_local TimeText cache[4];
    thread_local unsigned next = 0;
    TimeText* slot = nullptr;
    for (TimeText& t : cache) {
        if (t.id == p.time_id) {
            if (t.sec == secs)
                return t;
            slot = &t;
            break;
        }
    }
    // Slots are given out in turn, so a fifth time piece used by one thread displaces the piece
    // that got its slot first.
    if (!slot)
        slot = &cache[next++ % 4];
    expand_time(p, secs, *slot);
    return *slot;
}

void append_time(const Piece& p, const Event& ev, std::string& out)
{
    const TimeText& t = time_text(p, ev.now.tv_sec);
    for (size_t i = 0; i < p.time_parts.size(); ++i) {
        const std::string& part = p.time_parts[i];
        if (!part.empty() && part[0] == kSubSecond) {
            // Zero-padded digits of the milli- or microseconds.
            const int digits = part[1] == 'm' ? 3 : 6;
            // With tv_nsec 45678901 this is 45 for "ms", printed as "045", and 45678 for "us",
            // printed as "045678".
            long v = ev.now.tv_nsec / (part[1] == 'm' ? 1000000 : 1000);
            v = v < 0 ? 0 : v;
            char buf[6];
            // Digits are written from the last to the first, and the positions left over become
            // the leading zeros. No terminator is needed because append gets the length.
            for (int k = digits - 1; k >= 0; --k, v /= 10)
                buf[k] = static_cast<char>('0' + v % 10);
            out.append(buf, static_cast<size_t>(digits));
        } else {
            out += t.parts[i];
        }
    }
}

void append_number(std::string& out, const char* fmt, unsigned long long v)
{
    // A 64-bit value takes at most 20 decimal digits, so the formats used here fit and n is the
    // full length.
    char buf[32];
    int n = snprintf(buf, sizeof buf, fmt, v);
    out.append(buf, static_cast<size_t>(n));
}

// Appends the text of one piece without width or precision, which render applies afterwards. The
// switch has no default, so a new Piece::Kind needs its own case here or it prints nothing.
void append_raw(const Piece& p, const Event& ev, std::string& out)
{
    switch (p.kind) {
    case Piece::Literal:
    case Piece::Fixed:
    case Piece::Hostname: out += p.text; break;
    case Piece::Time: append_time(p, ev, out); break;
    case Piece::Millis: append_number(out, "%03llu", static_cast<unsigned long long>(ev.now.tv_nsec / 1000000)); break;
    case Piece::Micros: append_number(out, "%06llu", static_cast<unsigned long long>(ev.now.tv_nsec / 1000)); break;
    case Piece::Level: out += level_upper(ev.level); break;
    case Piece::LevelLower: out += level_lower(ev.level); break;
    case Piece::Message: out += ev.message; break;
    case Piece::Newline: out += '\n'; break;
    case Piece::Category: out += ev.category; break;
    case Piece::File: out += ev.file; break;
    case Piece::FileBase: {
        size_t slash = ev.file.rfind('/');
        out += slash == std::string_view::npos ? ev.file : ev.file.substr(slash + 1);
        break;
    }
    case Piece::Line: {
        char buf[32];
        int n = snprintf(buf, sizeof buf, "%ld", ev.line);
        out.append(buf, static_cast<size_t>(n));
        break;
    }
    case Piece::Func: out += ev.func; break;
    case Piece::Pid: append_number(out, "%llu", static_cast<unsigned long long>(getpid())); break;
    case Piece::TidHex: append_number(out, "%llx", static_cast<unsigned long long>(pthread_self())); break;
    case Piece::TidLong: append_number(out, "%llu", static_cast<unsigned long long>(pthread_self())); break;
    // This is the kernel's thread id, as system tools show it, unlike the pthread handle in the
    // two cases above, which has meaning only within the process.
    case Piece::Lwp: append_number(out, "%llu", static_cast<unsigned long long>(syscall(SYS_gettid))); break;
    case Piece::Percent: out += '%'; break;
    }
}

// On success i moves just past the last digit; on failure i and value stay as they were.
bool parse_int(std::string_view text, size_t& i, int& value)
{
    // The first character must be a digit because from_chars would also accept a minus sign.
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
        return false;
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), v);
    if (ec != std::errc() || v > 4096)
        return false;
    i = static_cast<size_t>(end - text.data());
    value = v;
    return true;
}

struct Conversion {
    char c;
    Piece::Kind kind;
};

constexpr Conversion kConversions[] = {
    {'V', Piece::Level},    {'v', Piece::LevelLower}, {'m', Piece::Message},  {'n', Piece::Newline},
    {'c', Piece::Category}, {'F', Piece::File},       {'f', Piece::FileBase}, {'L', Piece::Line},
    {'U', Piece::Func},     {'p', Piece::Pid},        {'t', Piece::TidHex},   {'T', Piece::TidLong},
    {'k', Piece::Lwp},      {'H', Piece::Hostname},   {'%', Piece::Percent},
};

// The conversion at text[i] (after any '-', width and precision) into p; i is left on
// its last character.
bool parse_conversion(std::string_view text, size_t& i, Piece& p, std::string& err)
{
    // The caller has already rejected a pattern that ends before this character.
    char c = text[i];
    std::string_view rest = text.substr(i);
    if (c == 'd') {
        static std::atomic<uint64_t> last_time_id{0};
        p.kind = Piece::Time;
        // Each %d gets a fresh id, even when its text equals an earlier one, so a newly compiled
        // pattern never picks up cached text of another. The counter is atomic because it is
        // shared by all threads.
        p.time_id = ++last_time_id;
        if (i + 1 < text.size() && text[i + 1] == '(') {
            // The first ')' ends the format, so the format itself cannot contain one.
            size_t close = text.find(')', i + 2);
            if (close == std::string_view::npos) {
                err = "unterminated %d( in \"" + std::string(text) + "\"";
                return false;
            }
            split_time(text.substr(i + 2, close - i - 2), p.time_parts);
            i = close;
        } else {
            split_time("%F %T", p.time_parts);
        }
    } else if (rest.starts_with("ms") || rest.starts_with("us")) {
        // Tested ahead of the table, where 'm' alone is the message: "%ms" is always milliseconds,
        // never a message followed by an s.
        p.kind = c == 'm' ? Piece::Millis : Piece::Micros;
        ++i;
    } else if (c == 'E') {
        // %E(NAME): the environment variable, read once at init.
        size_t close = text.find(')', i + 2);
        if (i + 1 >= text.size() || text[i + 1] != '(' || close == std::string_view::npos) {
            err = "%E needs a variable name in parentheses";
            return false;
        }
        std::string name(text.substr(i + 2, close - i - 2));
        const char* v = getenv(name.c_str());
        p.kind = Piece::Fixed;
        // An unset variable prints as nothing. The value is copied, since a later change to the
        // environment may invalidate getenv's pointer.
        p.text = v ? v : "";
        i = close;
    } else {
        bool known = false;
        for (const Conversion& conv : kConversions) {
            if (conv.c == c) {
                p.kind = conv.kind;
                known = true;
                break;
            }
        }
        if (!known) {
            err = "unknown conversion \"%" + std::string(1, c) + "\"";
            return false;
        }
        if (p.kind == Piece::Hostname) {
            // Zero-filled and passed one byte short, so the text stays terminated even if the name
            // is cut off.
            char host[256] = {};
            gethostname(host, sizeof host - 1);
            p.text = host;
        }
    }
    return true;
}

}  // namespace

const char* level_upper(int level)
{
    const LevelName* l = find_level(level);
    return l ? l->upper : "UNKNOWN";
}

const char* level_lower(int level)
{
    const LevelName* l = find_level(level);
    return l ? l->lower : "unknown";
}

int level_by_name(std::string_view name)
{
    for (const LevelName& l : kLevels)
        if (name.size() == strlen(l.lower) && strncasecmp(name.data(), l.lower, name.size()) == 0)
            return l.level;
    return 0;
}

// "[%-5V] %m" gives Literal "[", Level with width 5 and left set, Literal "] ", then Message.
// After a failure, out keeps the pieces compiled before the bad conversion.
bool compile_pattern(std::string_view text, Pattern& out, std::string& err)
{
    out.pieces.clear();
    std::string literal;
    auto flush = [&] {
        if (!literal.empty()) {
            Piece p;
            p.text = std::move(literal);
            out.pieces.push_back(std::move(p));
            literal.clear();
        }
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            literal += text[i];
            continue;
        }
        size_t start = i++;
        Piece p;
        if (i < text.size() && text[i] == '-') {
            p.left = true;
            ++i;
        }
        // A leading 0 is just part of the number: "%05p" means width 5 and still pads with spaces.
        if (i < text.size() && text[i] >= '0' && text[i] <= '9' && !parse_int(text, i, p.width)) {
            err = "width too large in \"" + std::string(text.substr(start)) + "\"";
            return false;
        }
        if (i < text.size() && text[i] == '.') {
            ++i;
            if (!parse_int(text, i, p.precision)) {
                err = "bad precision in \"" + std::string(text.substr(start)) + "\"";
                return false;
            }
        }
        if (i >= text.size()) {
            err = "pattern ends inside a conversion \"" + std::string(text.substr(start)) + "\"";
            return false;
        }
        if (!parse_conversion(text, i, p, err))
            return false;
        // The text collected before this conversion goes in first, which keeps the pieces in
        // pattern order.
        flush();
        out.pieces.push_back(std::move(p));
    }
    flush();
    return true;
}

// Precision cuts before width pads: "%8.3m" with the message "hello" gives five spaces and "hel",
// and "%-6V" at INFO gives "INFO" and two spaces. Both count bytes.
void render(const Pattern& pattern, const Event& ev, std::string& out)
{
    std::string field;
    for (const Piece& p : pattern.pieces) {
        if (p.kind == Piece::Literal) {
            out += p.text;
            continue;
        }
        if (p.width == 0 && p.precision < 0) {
            append_raw(p, ev, out);
            continue;
        }
        field.clear();
        append_raw(p, ev, field);
        if (p.precision >= 0 && field.size() > static_cast<size_t>(p.precision))
            field.resize(static_cast<size_t>(p.precision));
        // The comparison comes first because the unsigned subtraction would wrap for a field
        // longer than the width.
        size_t pad = field.size() < static_cast<size_t>(p.width) ? p.width - field.size() : 0;
        if (!p.left)
            out.append(pad, ' ');
        out += field;
        if (p.left)
            out.append(pad, ' ');
    }
}

}  // namespace zlogimpl
