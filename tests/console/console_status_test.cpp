// The machine's status message as the console reads and shows it.
#include <gtest/gtest.h>

#include <string>

#include "status.h"

namespace {

using console::parse_status;
using console::status_text;

TEST(ConsoleStatus, ReadsOnlineAndOffline)
{
    const auto on = parse_status(R"({"state":"online","model":"0101","version":"1.4.2","since":1766394000})");
    ASSERT_TRUE(on);
    EXPECT_EQ(on->state, "online");
    EXPECT_EQ(on->since, 1766394000);
    const std::string text = status_text(*on);
    // rfind from position 0 matches only at the start. The time given falls in 2025, so "20" holds
    // without fixing the rest of the date's format.
    EXPECT_EQ(text.rfind("online since 20", 0), 0u) << text;
    EXPECT_NE(text.find(" (model 0101, version 1.4.2)"), std::string::npos) << text;

    const auto off = parse_status(R"({"state":"offline"})");
    ASSERT_TRUE(off);
    EXPECT_EQ(status_text(*off), "offline");
}

TEST(ConsoleStatus, RefusesWhatIsNoStatusAndShowsNoControlCharacters)
{
    for (const char* bad : {"", "offline", "{}", R"({"state":1})", R"({"body":{"ip":"1.2.3.4"}})", "[1]"})
        EXPECT_FALSE(parse_status(bad)) << bad;
    // The doubled backslash leaves a JSON escape in the text, so the JSON is valid and decoding it
    // yields a real ESC character. 1e300 is a valid JSON number too, but far beyond any 64-bit
    // integer.
    const auto odd = parse_status("{\"state\":\"on\\u001b[2Jline\",\"since\":1e300}");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->since, 0);  // not a time: left out
    EXPECT_EQ(status_text(*odd).find('\x1b'), std::string::npos);
}

}  // namespace
