// The last settings taken, kept across starts: a service that answered once and is down
// (or broken) at the next start still gives car 0101 its battery alarm thresholds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/http_server.h"
#include "support/scenario.h"
#include "support/tempdir.h"
#include "support/trace.h"

using namespace std::chrono_literals;

namespace {

// The battery reads 10.4 V on the second start, below both warn_voltage 11.0 and err_voltage 10.5,
// so alarms go up only if these thresholds survived the restart.
constexpr const char* kAnswer =
    R"({"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true,"warn_voltage":11.0,"err_voltage":10.5}})";

// State of the cache file when the second start reads it; Truncated keeps its first half, which is
// no complete JSON object.
enum class Cache { Intact, Removed, Truncated };
// Down passes no settings URL at all; HttpError points the daemon at a server that answers 500
// with HTML.
enum class Service { Down, HttpError };

struct CacheCase {
    const char* name;
    Cache cache;
    Service service;
    std::vector<std::string> raised;  // alarm pins driven high at the first report at 10.4 V
    const char* line;  // the log line about the cache
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CacheCase.
void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }

class SettingsCacheAcrossStarts : public ::testing::TestWithParam<CacheCase> {};

// The first daemon takes kAnswer and leaves the cache, the case then alters that file, and a
// second daemon in the same root shows by its pins and log which settings it uses.
TEST_P(SettingsCacheAcrossStarts, SecondStartWithoutTheService)
{
    const CacheCase& c = GetParam();
    TempDir root;
    root.write("Deviceld.txt", "RC010100000061\n");
    const std::string cache = root.file("settings.last.json");
    const std::string cache_env = "RCNODE_SETTINGS_CACHE=" + cache;
    {
        // Declared before the daemon, so it is destroyed after it and can answer for the whole
        // first run.
        HttpServer service([](const HttpRequest&) { return reply(200, kAnswer); });
        DaemonProcess first(root.path(), {cache_env, "RCNODE_SETTINGS_URL=" + service.url("/api/v1/device/config")});
        ASSERT_TRUE(first.wait_for_log("程序初始化成功", 10s)) << first.log_text();
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait_exit(5s), 0);
    }
    struct stat st {};
    ASSERT_EQ(stat(cache.c_str(), &st), 0) << "no cache written";
    // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly owner
    // read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string text = root.read("settings.last.json");
    if (c.cache == Cache::Removed) {
        ASSERT_EQ(unlink(cache.c_str()), 0);
    }
    if (c.cache == Cache::Truncated)
        root.write("settings.last.json", text.substr(0, text.size() / 2));

    // Runs in every case, but only HttpError hands its URL to the daemon.
    HttpServer broken([](const HttpRequest&) { return reply(500, "<html>internal error</html>"); });
    std::vector<std::string> env{cache_env, "RCNODE_SIM_BATTERY_V=10.4"};
    if (c.service == Service::HttpError)
        env.push_back("RCNODE_SETTINGS_URL=" + broken.url("/api/v1/device/config"));
    DaemonProcess d(root.path(), env);
    ASSERT_TRUE(d.wait_for_log(R"("V:":"10.40")", 10s)) << d.log_text();
    std::vector<std::string> raised;
    for (const TraceEvent& e : trace_ops(d.trace(), "digitalWrite")) {
        // Only writes of 1 count, so pins driven low during set-up do not show up.
        if (e.value == 1 && (e.pin == 16 || e.pin == 20 || e.pin == 22))
            raised.push_back(trace_compact(e));
    }
    // Compares order and number as well: a pin raised twice, or 22 before 20, fails.
    EXPECT_EQ(raised, c.raised) << d.log_text();
    const std::string log = d.log_text();
    EXPECT_EQ(log.find("[WARN] 换电警告") != std::string::npos, !c.raised.empty());
    // The log in the root continues across starts, so the first run must not name the file either.
    EXPECT_EQ(d.log_count(cache), 1) << log;  // one line, naming the file
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // A refused or missing cache is not rewritten from the initial values.
    if (c.cache == Cache::Removed) {
        EXPECT_FALSE(root.exists("settings.last.json"));
    }
}

// The empty pin lists rest on the initial settings raising no alarm at 10.4 V.
INSTANTIATE_TEST_SUITE_P(
    Starts, SettingsCacheAcrossStarts,
    ::testing::Values(
        CacheCase{"cached_service_down",
                  Cache::Intact,
                  Service::Down,
                  {"digitalWrite(20,1)", "digitalWrite(22,1)", "digitalWrite(16,1)"},
                  "[NOTICE] no settings taken from the service: the cached ones of"},
        CacheCase{"cached_service_http_error",
                  Cache::Intact,
                  Service::HttpError,
                  {"digitalWrite(20,1)", "digitalWrite(22,1)", "digitalWrite(16,1)"},
                  "[NOTICE] no settings taken from the service: the cached ones of"},
        CacheCase{"cache_removed", Cache::Removed, Service::Down, {}, "ignored: missing; the initial settings stay"},
        CacheCase{"cache_truncated",
                  Cache::Truncated,
                  Service::Down,
                  {},
                  "ignored: malformed (not a JSON object); the initial settings stay"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
