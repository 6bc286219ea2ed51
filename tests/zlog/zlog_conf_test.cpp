// Configurations the log engine must refuse, and the size units of limits and buffers.
#include <gtest/gtest.h>

#include <string>

#include "zlog/zlog_conf.h"
#include "zlog/zlog_fixture.h"

namespace {

// Feeds the log engine configurations with one mistake each and checks its return code, the reason
// on standard error and what is left on disk. ZlogConf::init puts a kBad row behind a two-line
// header, runs zlog_init and hands back the captured text, once with strict init and once without.
// Rows whose mistake lies in a single rule must still load in the second run; the others fail both
// times. The last tests cover an absent file and parse_size by itself.
struct BadConf {
    const char* name;
    const char* body;  // follows "[global]\nstrict init = <true|false>\n"; "@" is the temp dir
    int line;  // the line the reason names
    const char* reason;  // part of the reason
    bool lenient_accepts;  // without strict init the bad rule is skipped and the rest works
};

const BadConf kBad[] = {
    {"unknown key", "buffer size = 10\n", 3, "unknown key \"buffer size\"", false},
    {"unknown section", "[levels]\nTRACE = 10\n", 3, "unknown section [levels]", false},
    {"bad strict value", "[global]\nstrict init = maybe\n", 4, "strict init must be true or false", false},
    {"bad file perms", "file perms = 680\n", 3, "octal", false},
    {"bad buffer size", "buffer max = 2QB\n", 3, "bad size \"2QB\"", false},
    {"buffer min above max", "buffer min = 4096\nbuffer max = 1024\n", 4, "buffer min", false},
    {"text outside a key", "just words\n", 3, "key = value", false},
    {"unknown conversion", "[formats]\nf = \"%d %Q %m\"\n", 4, "unknown conversion \"%Q\"", false},
    {"width too large", "[formats]\nf = \"%4097m%n\"\n", 4, "width too large", false},
    {"unterminated %d(", "[formats]\nf = \"%d(%F %m%n\"\n", 4, "unterminated %d(", false},
    {"unquoted pattern", "[formats]\nf = %m%n\n", 4, "double quotes", false},
    {"unterminated quote", "[formats]\nf = \"%m%n\n", 4, "unterminated quote", false},
    {"selector without level", "[rules]\nok.* \"@/ok.log\"\nmy_log \"@/a.log\"\n", 5, "category.level", true},
    {"unknown level", "[rules]\nok.* \"@/ok.log\"\nmy_log.verbose \"@/a.log\"\n", 5, "unknown level \"verbose\"", true},
    {"bad category", "[rules]\nok.* \"@/ok.log\"\nmy-log.* \"@/a.log\"\n", 5, "bad category", true},
    {"unknown format", "[rules]\nok.* \"@/ok.log\"\nmy_log.* \"@/a.log\"; nosuch\n", 5, "unknown format \"nosuch\"",
     true},
    {"bad size limit", "[rules]\nok.* \"@/ok.log\"\nmy_log.* \"@/a.log\", 10XB\n", 5, "bad limit \"10XB\"", true},
    {"zero days", "[rules]\nok.* \"@/ok.log\"\nmy_log.* \"@/a.log\", 0D\n", 5, "bad limit", true},
    {"bad count", "[rules]\nok.* \"@/ok.log\"\nmy_log.* \"@/a.log\", 1MB * x\n", 5, "bad limit", true},
    {"count with junk", "[rules]\nok.* \"@/ok.log\"\nmy_log.* \"@/a.log\", 1MB * 3x\n", 5, "bad limit", true},
    {"unsupported output", "[rules]\nok.* \"@/ok.log\"\nmy_log.* >syslog, LOG_LOCAL0\n", 5, ">syslog", true},
    {"missing output", "[rules]\nok.* \"@/ok.log\"\nmy_log.*\n", 5, "missing output", true},
    {"junk after output", "[rules]\nok.* \"@/ok.log\"\nmy_log.* \"@/a.log\" extra\n", 5, "unexpected text", true},
    {"file cannot be opened", "[rules]\nok.* \"@/ok.log\"\nmy_log.* \"@/no/such/dir/a.log\"\n", 5, "cannot open", true},
};

std::string with_dir(std::string text, const std::string& dir)
{
    // Each search starts at the front again, so dir must not contain "@" itself.
    for (size_t pos; (pos = text.find('@')) != std::string::npos;)
        text.replace(pos, 1, dir);
    return text;
}

// Test names carry the case's name; this prints the same in failure messages.
void PrintTo(const BadConf& c, std::ostream* os) { *os << c.name; }

class ZlogConf : public ZlogCaseTest<BadConf> {
protected:
    int init(bool strict, std::string& err)
    {
        const BadConf& c = GetParam();
        dir.write("zlog.conf", std::string("[global]\nstrict init = ") + (strict ? "true" : "false") + "\n" +
                                   with_dir(c.body, dir.path()));
        // The text is captured and stored in err whatever zlog_init returns, because a lenient
        // start that succeeds still reports the rule it skipped.
        testing::internal::CaptureStderr();
        int rc = zlog_init(dir.file("zlog.conf").c_str());
        err = testing::internal::GetCapturedStderr();
        return rc;
    }
};

TEST_P(ZlogConf, StrictInitRejectsAndNamesTheLine)
{
    const BadConf& c = GetParam();
    std::string err;
    EXPECT_EQ(init(true, err), -1);
    EXPECT_NE(err.find(dir.file("zlog.conf") + ":" + std::to_string(c.line) + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    // A refused configuration leaves the engine closed and ready for another try.
    EXPECT_EQ(zlog_get_category("ok"), nullptr);
    EXPECT_FALSE(dir.exists("a.log"));
}

TEST_P(ZlogConf, WithoutStrictInitOnlyBadRulesAreSkipped)
{
    const BadConf& c = GetParam();
    std::string err;
    int rc = init(false, err);
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    if (!c.lenient_accepts) {
        EXPECT_EQ(rc, -1);
        return;
    }
    ASSERT_EQ(rc, 0) << err;
    EXPECT_NE(err.find("rule skipped"), std::string::npos) << err;
    zlog_category_t* ok = zlog_get_category("ok");
    // The name my_log is valid even though its rule was dropped, so the lookup still gives a
    // category; its line just finds no output.
    zlog_category_t* mine = zlog_get_category("my_log");
    ASSERT_NE(ok, nullptr);
    ASSERT_NE(mine, nullptr);
    zlog(ok, "f.cpp", 5, "fn", 2, 1, ZLOG_LEVEL_INFO, "kept");
    zlog(mine, "f.cpp", 5, "fn", 2, 1, ZLOG_LEVEL_INFO, "nowhere");
    zlog_fini();
    EXPECT_NE(dir.read("ok.log").find("kept"), std::string::npos);
    EXPECT_FALSE(dir.exists("a.log"));
}

// Test names may hold only letters, digits and underscores, so "unterminated %d(" becomes
// "unterminated__d_". Two case names that differ only in punctuation would collide. The cast is
// needed because isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Bad, ZlogConf, ::testing::ValuesIn(kBad), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
});

TEST(ZlogConfFile, MissingFileFailsWithReason)
{
    TempDir dir;
    testing::internal::CaptureStderr();
    EXPECT_EQ(zlog_init(dir.file("absent.conf").c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(dir.file("absent.conf")), std::string::npos) << err;
}

TEST(ZlogSize, Units)
{
    struct Case {
        const char* text;
        bool ok;
        uint64_t bytes;
    };
    // Two-letter units count in 1024s and one-letter units in 1000s, in either letter case: "2mb"
    // is 2097152 but "3M" is 3000000. Spaces around the size are accepted, and so is zero. The
    // last case is above the largest uint64_t, about 1.8e19, and must be refused rather than wrap.
    const Case cases[] = {
        {"1024", true, 1024},
        {"2MB", true, 2ULL * 1024 * 1024},
        {"2mb", true, 2ULL * 1024 * 1024},
        {"512KB", true, 512ULL * 1024},
        {"1GB", true, 1024ULL * 1024 * 1024},
        {"1k", true, 1000},
        {"3M", true, 3000000},
        {"1g", true, 1000000000},
        {" 10MB ", true, 10ULL * 1024 * 1024},
        {"0", true, 0},
        {"", false, 0},
        {"MB", false, 0},
        {"10XB", false, 0},
        {"1.5MB", false, 0},
        {"-1", false, 0},
        {"30D", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        // No case expects 12345, so a parse that reports success without storing a result is
        // caught.
        uint64_t got = 12345;
        EXPECT_EQ(zlogimpl::parse_size(c.text, got), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(got, c.bytes) << c.text;
        }
    }
}

}  // namespace
