// Outside text (payloads, IDs, dates, answers of other programs) on its way into the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Longest escaped text that log_escape writes before it cuts.
inline constexpr std::size_t kLogEscapeMax = 256;

// The text with every control character escaped (\n, \r, \t, \x1b ..., C1 controls
// and bytes that are not UTF-8 as \xHH; other UTF-8 as it is), so that it cannot start a
// line or steer a terminal. Past kLogEscapeMax bytes of the escaped form it is cut at a
// character's end and " … (N bytes)" gives the full length.
std::string log_escape(std::string_view text);
