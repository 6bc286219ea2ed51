// What the interactive console's screen says, line by line, for a terminal of a given
// size, without the terminal: long lines wrap at their gaps onto indented lines, and a
// terminal too short loses its blank lines first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board_view.h"
#include "console.h"
#include "screen_logic.h"

namespace console {

// What the screen shows besides the keys' state.
struct ScreenFacts {
    std::string link_state;  // Link::state_text()
    std::string dashboard;  // the browser dashboard's address; empty: none
    bool ready = false;  // the daemon takes commands
    std::optional<Report> report;  // the last telemetry
    double report_age_s = 0;
    int reports = 0;
    std::string machine;  // the machine's availability; empty when it publishes none
    const BoardView* board = nullptr;  // the outputs, with --trace
    std::string trace_path;
    double now = 0;  // the trace's clock
};

std::vector<std::string> screen_lines(const ScreenLogic& logic, const ScreenFacts& facts, int width, int height);

// Columns a UTF-8 text takes (one per character).
size_t text_columns(std::string_view text);
// The line cut into lines of at most width columns: at its widest gap ("  ") that fits,
// else at a space, else anywhere; each continuation indented by indent columns.
std::vector<std::string> wrap_line(const std::string& line, size_t width, size_t indent);

// A command message in a few words: "mode 1 val 120 (up key)", "pin 16 on", "reboot".
std::string message_summary(std::string_view payload, uint16_t model_code);

}  // namespace console
