// Log line patterns: compiled once at init, rendered per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace zlogimpl {

// What one log call carries into the patterns.
struct Event {
    std::string_view category;
    std::string_view file;
    std::string_view func;
    long line = 0;
    int level = 0;
    std::string_view message;
    timespec now{};
};

// Level names as the patterns print them ("DEBUG" / "debug"); unknown numbers print "UNKNOWN".
const char* level_upper(int level);
const char* level_lower(int level);
// The level a configuration names ("debug" … "fatal", any case); 0 for any other name.
int level_by_name(std::string_view name);

struct Piece {
    enum Kind {
        Literal,
        Time,
        Millis,
        Micros,
        Level,
        LevelLower,
        Message,
        Newline,
        Category,
        File,
        FileBase,
        Line,
        Func,
        Pid,
        TidHex,
        TidLong,
        Lwp,
        Hostname,
        Fixed,
        Percent
    };
    Kind kind = Literal;
    std::string text;  // Literal: the text; Hostname, Fixed (%E): the value
    std::vector<std::string> time_parts;  // Time: strftime pieces, "\x01ms"/"\x01us" stand for sub-seconds
    uint64_t time_id = 0;  // Time: names this piece (never reused) in each thread's cache of its text
    bool left = false;  // '-': pad on the right
    int width = 0;
    int precision = -1;  // -1: no maximum
};

struct Pattern {
    std::vector<Piece> pieces;
};

// Compiles a pattern such as "%d(%F %T.%ms) [%-6V] %m%n". On failure returns false and
// says which conversion was wrong in err.
bool compile_pattern(std::string_view text, Pattern& out, std::string& err);

// Appends the rendered line to out.
void render(const Pattern& pattern, const Event& ev, std::string& out);

}  // namespace zlogimpl
