// The service environment file's lines: what each form gives, and the line a bad one names.
#include <gtest/gtest.h>

#include <string>

#include "common/env_file.h"

namespace {

// The name also becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores.
struct EnvCase {
    const char* name;
    std::string text;
    EnvEntries entries;  // when error is empty
    std::string error;
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class EnvFileParse : public ::testing::TestWithParam<EnvCase> {};

TEST_P(EnvFileParse, ReadsTheLinesOrNamesTheBadOne)
{
    const EnvCase& c = GetParam();
    EnvEntries entries;
    std::string error;
    const bool ok = env_file_parse(c.text, "svc.env", entries, error);
    // Parsing must succeed exactly when the case expects no error text.
    EXPECT_EQ(ok, c.error.empty()) << error;
    EXPECT_EQ(error, c.error);
    // After a failure the entries are not compared, so these cases promise nothing about their
    // content.
    if (ok) {
        EXPECT_EQ(entries, c.entries);
    }
}

// Lines count from 1, so the bad second line gives "svc.env:2". Unquoted values lose surrounding
// blanks and the carriage return, and "C=x=y" splits at its first equals sign.
INSTANTIATE_TEST_SUITE_P(
    Lines, EnvFileParse,
    ::testing::Values(
        EnvCase{"comments_blanks_and_spaces", "# a note\n; another\n\n   \n  A = b c  \r\nB=\nC=x=y\n",
                {{"A", "b c"}, {"B", ""}, {"C", "x=y"}}, ""},
        EnvCase{"double_quotes_take_escapes", R"(A="say \"hi\" \\ a\nb\tc"  )", {{"A", "say \"hi\" \\ a\nb\tc"}}, ""},
        EnvCase{"single_quotes_take_none", R"(A='a\n "b" \\')", {{"A", R"(a\n "b" \\)"}}, ""},
        EnvCase{"not_a_setting", "A=1\nnot a setting\n", {}, "svc.env:2: not a NAME=value line"},
        EnvCase{"name_with_a_digit_first", "1A=x\n", {}, "svc.env:1: not a NAME=value line"},
        EnvCase{"quote_not_closed", "A=1\nB=\"open\n", {}, "svc.env:2: the quoted value of B does not end with its quote"},
        EnvCase{"text_after_the_quote", "A='x' y\n", {}, "svc.env:1: the quoted value of A does not end with its quote"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
