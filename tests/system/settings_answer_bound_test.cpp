// A settings service whose answer is huge, or never ends: the daemon holds at most the
// capped answer, says the transfer failed and starts on the settings in force.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "support/daemon.h"
#include "support/http_server.h"
#include "support/poll.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace {

// Answers every request with a 200 and a body without length that goes on until the
// client closes.
class EndlessServer {
public:
    std::string url() const { return server_.url("/api/v1/device/config"); }
    long long sent() const { return sent_; }

private:
    std::atomic<long long> sent_{0};
    HttpServer server_{[this](const HttpRequest&) {
        HttpResponse r;
        // Called again only once the chunk before went out: that one counts as sent.
        r.stream = [this, before = size_t{0}]() mutable {
            sent_ += static_cast<long long>(before);
            std::string chunk = before == 0 ? "{" : std::string(64 * 1024, ' ');
            before = chunk.size();
            return chunk;
        };
        return r;
    }};
};

// The peak resident size of a running process, in KiB (-1: unknown).
long peak_rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers' own memory swamps the bound
#else
constexpr bool kSanitized = false;
#endif

void starts_with_small_memory(const std::string& url, const std::function<long long()>& served)
{
    TempDir root;
    root.write("Deviceld.txt", "RC010100000001\n");
    DaemonProcess d(root.path(), {"RCNODE_SETTINGS_URL=" + url, "RCNODE_SETTINGS_TIMEOUT_S=30"});
    // A daemon that holds the answer is stopped before it takes the machine's memory.
    long peak = 0;
    ASSERT_TRUE(poll_until(
        [&] {
            peak = std::max(peak, peak_rss_kib(d.pid()));
            return d.log_count("程序初始化成功") > 0 || (!kSanitized && peak > 64 * 1024);
        },
        25s));
    ASSERT_GT(d.log_count("程序初始化成功"), 0) << "peak " << peak << " KiB\n" << d.stderr_text();
    EXPECT_NE(d.stderr_text().find("curl_easy_perform() failed: "), std::string::npos) << d.stderr_text();
    peak = std::max(peak, peak_rss_kib(d.pid()));
    EXPECT_GT(served(), 64 * 1024) << "the service sent more than the cap";
    for (const char* line : {"warn_voltage_value: ", "shot_speed_value: "})
        EXPECT_EQ(d.log_text().find(line), std::string::npos) << line;
    if (!kSanitized) {
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, 32 * 1024) << "KiB";
    }
    EXPECT_TRUE(d.running());
}

TEST(SettingsAnswerBound, HundredMegabytesAreNotHeld)
{
    // A valid answer padded out: taken whole, it would set the thresholds.
    const std::string body = R"({"errCode":0,"errMsg":"","data":{"warn_voltage":11.0,"shot_speed":0.5}})" +
                             std::string(100 * 1024 * 1024, ' ');
    HttpServer server([&](const HttpRequest&) { return reply(200, body); });
    starts_with_small_memory(server.url("/api/v1/device/config"), [&] { return (long long)body.size(); });
}

TEST(SettingsAnswerBound, EndlessAnswerIsCutOff)
{
    EndlessServer server;
    starts_with_small_memory(server.url(), [&] { return server.sent(); });
}

}  // namespace
