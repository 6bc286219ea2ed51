// Outside text for the log: control characters escaped, long text cut with its length.
#include <gtest/gtest.h>

#include <string>

#include "common/log_escape.h"

namespace {

struct EscapeCase {
    const char* name;
    std::string text;
    std::string logged;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class LogEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogEscape, WritesTheTextSafely) { EXPECT_EQ(log_escape(GetParam().text), GetParam().logged); }

INSTANTIATE_TEST_SUITE_P(
    Text, LogEscape,
    ::testing::Values(
        EscapeCase{"plain", "RC010100000001 {\"a\":1} \\ '", "RC010100000001 {\"a\":1} \\ '"},
        EscapeCase{"chinese_and_emoji", "设备号 \xF0\x9F\x9A\x97", "设备号 \xF0\x9F\x9A\x97"},
        EscapeCase{"line_breaks_and_tab", "a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
        EscapeCase{"escape_sequences", "\x1b[2J\x1b]0;x\x07", "\\x1b[2J\\x1b]0;x\\x07"},
        EscapeCase{"nul_and_del", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        EscapeCase{"c1_control_csi", "a\xc2\x9b" "31m", "a\\xc2\\x9b31m"},
        EscapeCase{"not_utf8", "\xff\xfe", "\\xff\\xfe"},
        EscapeCase{"overlong_line_feed", "\xc0\x8a\xe0\x80\x8a", "\\xc0\\x8a\\xe0\\x80\\x8a"},
        EscapeCase{"cut_sequence_at_end", "ok\xe4\xb8", "ok\\xe4\\xb8"},
        // U+00A0, U+D7FF, U+E000, U+10000, U+10FFFF: the edges of what is kept.
        EscapeCase{"utf8_edges", "\xc2\xa0\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
                   "\xc2\xa0\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        // A surrogate, a four-byte overlong form, past U+10FFFF, a lead byte past 0xf4.
        EscapeCase{"not_unicode", "\xed\xa0\x80\xf0\x8f\xbf\xbf\xf4\x90\x80\x80\xf5\x80\x80\x80",
                   "\\xed\\xa0\\x80\\xf0\\x8f\\xbf\\xbf\\xf4\\x90\\x80\\x80\\xf5\\x80\\x80\\x80"},
        EscapeCase{"bad_last_byte", "\xe4\xb8" "A\xf0\x9f\x9a" "B", "\\xe4\\xb8A\\xf0\\x9f\\x9aB"},
        EscapeCase{"empty", "", ""},
        EscapeCase{"exactly_256", std::string(256, 'a'), std::string(256, 'a')},
        EscapeCase{"257", std::string(257, 'a'), std::string(256, 'a') + " … (257 bytes)"},
        EscapeCase{"one_mib", std::string(1 << 20, 'x'), std::string(256, 'x') + " … (1048576 bytes)"},
        // The cut counts the escaped form: 128 line feeds fill 256 bytes.
        EscapeCase{"escapes_count_at_the_cut", std::string(200, '\n'), [] {
                       std::string s;
                       for (int i = 0; i < 128; ++i)
                           s += "\\n";
                       return s + " … (200 bytes)";
                   }()},
        // Never half a character or half an escape.
        EscapeCase{"cut_before_a_character", std::string(254, 'a') + "中", std::string(254, 'a') + " … (257 bytes)"},
        EscapeCase{"cut_before_an_escape", std::string(253, 'a') + "\x1b", std::string(253, 'a') + " … (254 bytes)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
