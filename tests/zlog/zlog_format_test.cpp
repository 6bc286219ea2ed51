// Patterns and selectors of the log engine, rendered through zlog_init/zlog into a real file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "zlog/zlog_fixture.h"

namespace {

// The fixture's clock stands at 2024-03-05 06:07:08.009123456 UTC.
class ZlogPattern : public ZlogTest {
protected:
    // Renders one WARN message "speed 7" of category "fmt" from main.cpp:42 in run_step.
    std::string render(const std::string& pattern)
    {
        // The pattern goes between double quotes unescaped, so a case must not hold a double quote
        // itself. One rule sends every level of "fmt" to out.log in that format.
        dir.write("zlog.conf",
                  "[formats]\nf = \"" + pattern + "\"\n[rules]\nfmt.* \"" + dir.file("out.log") + "\"; f\n");
        EXPECT_EQ(zlog_init(dir.file("zlog.conf").c_str()), 0) << pattern;
        zlog_category_t* c = zlog_get_category("fmt");
        EXPECT_NE(c, nullptr);
        // 16 and 8 are the lengths of the file and function names that precede them, and must be
        // changed along with the strings.
        zlog(c, "src/app/main.cpp", 16, "run_step", 8, 42, ZLOG_LEVEL_WARN, "speed %d", 7);
        zlog_fini();
        return dir.read("out.log");
    }
};

struct PatternCase {
    const char* pattern;
    const char* line;
};

TEST_F(ZlogPattern, RendersEachConversion)
{
    setenv("RCNODE_ZLOG_TEST_VAR", "board7", 1);
    // The clock's 9123456 ns give 009 for %ms and 009123 for %us. In %-8.3V the name is first cut
    // to three letters, WAR, then padded on the right to eight; %6V pads on the left.
    const PatternCase cases[] = {
        {"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n", "2024-03-05 06:07:08.009 [WARN] speed 7\n"},
        {"%d %V %m%n", "2024-03-05 06:07:08 WARN speed 7\n"},
        {"%d(%H:%M:%S.%us)|%v|%c%n", "06:07:08.009123|warn|fmt\n"},
        {"%d(%%ms %ms)%n", "%ms 009\n"},
        {"%ms.%us%n", "009.009123\n"},
        {"%-6V|%6V|%.2V|%-8.3V|%n", "WARN  |  WARN|WA|WAR     |\n"},
        {"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n",
         "2024-03-05 06:07:08.009 WARN   (fmt:src/app/main.cpp:42) - speed 7\n"},
        {"%F %f %L %U%n", "src/app/main.cpp main.cpp 42 run_step\n"},
        {"100%% #%m", "100% #speed 7"},
        {"%E(RCNODE_ZLOG_TEST_VAR) %-9m|%n", "board7 speed 7  |\n"},
    };
    for (const PatternCase& c : cases) {
        // The cases share out.log and the comparison takes the whole file, so the text of the case
        // before has to go first.
        dir.write("out.log", "");
        EXPECT_EQ(render(c.pattern), c.line) << c.pattern;
    }
}

TEST_F(ZlogPattern, ProcessAndThreadIds)
{
    std::string line = render("%p %t %T %k%n");
    std::smatch m;
    // ASSERT, because the groups read below exist only after a match. m points into line, which
    // therefore has to be a named string that outlives it.
    ASSERT_TRUE(std::regex_match(line, m, std::regex("(\\d+) ([0-9a-f]+) (\\d+) (\\d+)\n"))) << line;
    EXPECT_EQ(std::stol(m[1]), getpid());
    EXPECT_EQ(std::stoull(m[2], nullptr, 16), std::stoull(m[3]));  // %t is %T in hex
    EXPECT_EQ(std::stol(m[4]), getpid());  // the main thread's LWP is the pid
}

struct SelectorCase {
    const char* selector;
    const char* written;  // level names written for category "t", one per level sent
};

// The format writes the level name and one space, so after six messages the file is itself the
// list of levels that the selector let through, in the order sent.
TEST_F(ZlogPattern, SelectorsChooseLevels)
{
    // t.=warn takes one level alone and t.!error all but one, while t.notice takes that level and
    // those above it. tt.* shows that a longer name beginning with t is no match.
    const SelectorCase cases[] = {
        {"t.*", "DEBUG INFO NOTICE WARN ERROR FATAL "},
        {"t.debug", "DEBUG INFO NOTICE WARN ERROR FATAL "},
        {"t.notice", "NOTICE WARN ERROR FATAL "},
        {"t.=warn", "WARN "},
        {"t.!error", "DEBUG INFO NOTICE WARN FATAL "},
        {"*.error", "ERROR FATAL "},
        {"t_.info", "INFO NOTICE WARN ERROR FATAL "},  // "t_" covers "t" and "t_..."
        {"!.*", "DEBUG INFO NOTICE WARN ERROR FATAL "},  // no other rule names "t"
        {"x.*", ""},
        {"tt.*", ""},
    };
    const int levels[] = {ZLOG_LEVEL_DEBUG, ZLOG_LEVEL_INFO,  ZLOG_LEVEL_NOTICE,
                          ZLOG_LEVEL_WARN,  ZLOG_LEVEL_ERROR, ZLOG_LEVEL_FATAL};
    for (const SelectorCase& c : cases) {
        // x.* expects an empty file right after a row that wrote all six levels, so old text left
        // here would fail it.
        dir.write("out.log", "");
        dir.write("zlog.conf", "[formats]\nf = \"%V \"\n[rules]\n" + std::string(c.selector) + " \"" +
                                   dir.file("out.log") + "\"; f\n");
        ASSERT_EQ(zlog_init(dir.file("zlog.conf").c_str()), 0) << c.selector;
        zlog_category_t* t = zlog_get_category("t");
        ASSERT_NE(t, nullptr);
        for (int level : levels)
            zlog(t, "f.cpp", 5, "fn", 2, 1, level, "x");
        zlog_fini();
        EXPECT_EQ(dir.read("out.log"), c.written) << c.selector;
    }
}

TEST_F(ZlogPattern, CommonConfigurationForms)
{
    // Comments after values and on their own, quoted '#', a continued line, CRLF, blank lines,
    // one message to two files and a rule with an explicit default format.
    std::string a = dir.file("a.log"), b = dir.file("b.log");
    // The backslash before the line end joins two lines into one format, "#%c# %m%n". The first
    // rule for b.log names no format and the second says default; both must give "<%v> %m%n".
    dir.write("zlog.conf", "# the daemon's log\n"
                           "[global]\r\n"
                           "strict init = true   # fail on anything odd\n"
                           "default format = \"<%v> %m%n\"\n"
                           "\n"
                           "[formats]\n"
                           "hash = \"#%c# \\\n"
                           "%m%n\"\n"
                           "[rules]\n"
                           "   cat.info   \"" +
                               a +
                               "\" ; hash   # trailing comment\n"
                               "cat.=error \"" +
                               b +
                               "\";\n"
                               "cat.fatal \"" +
                               b + "\"; default\n");
    ASSERT_EQ(zlog_init(dir.file("zlog.conf").c_str()), 0);
    zlog_category_t* c = zlog_get_category("cat");
    // No rule takes debug: a.log begins at info, and b.log gets error from one rule and fatal from
    // another.
    zlog(c, "f.cpp", 5, "fn", 2, 1, ZLOG_LEVEL_DEBUG, "dropped");
    zlog(c, "f.cpp", 5, "fn", 2, 1, ZLOG_LEVEL_INFO, "one");
    zlog(c, "f.cpp", 5, "fn", 2, 1, ZLOG_LEVEL_ERROR, "two");
    zlog(c, "f.cpp", 5, "fn", 2, 1, ZLOG_LEVEL_FATAL, "three");
    zlog_fini();
    EXPECT_EQ(dir.read("a.log"), "#cat# one\n#cat# two\n#cat# three\n");
    EXPECT_EQ(dir.read("b.log"), "<error> two\n<fatal> three\n");
}

TEST_F(ZlogPattern, LongLinesAreCutAtBufferMax)
{
    dir.write("zlog.conf", "[global]\nbuffer min = 16\nbuffer max = 64\n[formats]\nf = \"[%V] %m%n\"\n[rules]\n"
                           "t.* \"" +
                               dir.file("out.log") + "\"; f\n");
    ASSERT_EQ(zlog_init(dir.file("zlog.conf").c_str()), 0);
    zlog_category_t* t = zlog_get_category("t");
    std::string fits(64 - 8, 'f');  // "[INFO] " + text + "\n" is exactly 64 bytes
    std::string ascii(200, 'a');
    std::string chinese;
    for (int i = 0; i < 40; ++i)
        chinese += "电";
    zlog(t, "f.cpp", 5, "fn", 2, 1, ZLOG_LEVEL_INFO, "%s", fits.c_str());
    zlog(t, "f.cpp", 5, "fn", 2, 1, ZLOG_LEVEL_INFO, "%s", ascii.c_str());
    zlog(t, "f.cpp", 5, "fn", 2, 1, ZLOG_LEVEL_INFO, "%s", chinese.c_str());
    zlog_fini();

    std::string out = dir.read("out.log");
    std::vector<std::string> lines;
    for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(out.substr(pos, nl - pos + 1));
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_EQ(lines[0], "[INFO] " + fits + "\n");
    // Prefix 7, text 53 and the mark with its newline 4 make 64 bytes: the end of line survives
    // the cut.
    EXPECT_EQ(lines[1], "[INFO] " + std::string(64 - 7 - 4, 'a') + "...\n");
    // Cut between characters, never inside one.
    EXPECT_LE(lines[2].size(), 64u);
    ASSERT_TRUE(lines[2].ends_with("...\n"));
    std::string kept = lines[2].substr(7, lines[2].size() - 7 - 4);
    // The 53 bytes of room hold 17 whole characters of three bytes, 51 in all; a remainder would
    // mean a split one.
    EXPECT_EQ(kept.size() % 3, 0u);
    EXPECT_EQ(chinese.compare(0, kept.size(), kept), 0);
}

}  // namespace

namespace {

// The date-time text is made once a second per thread and reused: each line must still
// carry its own second, its own pattern's text and the time zone of its configuration.
TEST_F(ZlogPattern, TimeTextFollowsTheClockThePatternAndTheZone)
{
    // Two rules send the same message to two files whose time patterns differ, so one thread needs
    // two date texts within the same second. The lambda returns void, as ASSERT_EQ demands.
    auto open = [&] {
        dir.write("zlog.conf", "[formats]\nlong = \"%d(%F %T).%ms %m%n\"\nshort = \"%d(%H:%M) %m%n\"\n[rules]\n"
                               "fmt.* \"" +
                                   dir.file("long.log") + "\"; long\nfmt.* \"" + dir.file("short.log") + "\"; short\n");
        ASSERT_EQ(zlog_init(dir.file("zlog.conf").c_str()), 0);
    };
    open();
    zlog_category_t* c = zlog_get_category("fmt");
    ASSERT_NE(c, nullptr);
    // The first two share a second and differ in milliseconds; then come the next second, the next
    // day at midnight, and the first second again.
    struct {
        int day, h, min, s;
        long nsec;
    } const times[] = {
        {5, 6, 7, 8, 9000000}, {5, 6, 7, 8, 999000000}, {5, 6, 7, 9, 0},
        {6, 0, 0, 0, 1000000}, {5, 6, 7, 8, 500000000},  // the clock set back
    };
    for (const auto& t : times) {
        set_time(2024, 3, t.day, t.h, t.min, t.s, t.nsec);
        zlog(c, "f.cpp", 5, "fn", 2, 1, ZLOG_LEVEL_INFO, "line");
    }
    zlog_fini();
    EXPECT_EQ(dir.read("long.log"), "2024-03-05 06:07:08.009 line\n2024-03-05 06:07:08.999 line\n"
                                    "2024-03-05 06:07:09.000 line\n2024-03-06 00:00:00.001 line\n"
                                    "2024-03-05 06:07:08.500 line\n");
    // Minutes alone are shown here, so the first three lines are alike although the second
    // changed.
    EXPECT_EQ(dir.read("short.log"), "06:07 line\n06:07 line\n06:07 line\n00:00 line\n06:07 line\n");

    // The same second again, after the zone changed and the log was opened anew.
    setenv("TZ", "UTC-8", 1);
    // In a POSIX TZ string the sign counts westward: UTC-8 is eight hours ahead of UTC, so 06:07
    // becomes 14:07.
    tzset();
    open();
    // The clock was not moved since the last message above, so a time text kept from before by its
    // second alone would still read 06:07:08.
    zlog(c, "f.cpp", 5, "fn", 2, 1, ZLOG_LEVEL_INFO, "east");
    zlog_fini();
    // Put back for the tests that run later in this process.
    setenv("TZ", "UTC", 1);
    tzset();
    // The file still holds the five lines from before, so the new one is searched for.
    EXPECT_NE(dir.read("long.log").find("2024-03-05 14:07:08.500 east\n"), std::string::npos) << dir.read("long.log");
}

}  // namespace
