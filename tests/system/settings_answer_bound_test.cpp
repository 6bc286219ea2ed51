// A settings service whose answer is huge, or never ends: the daemon holds at most the
// capped answer, says the transfer failed and starts on the settings in force.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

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
    EndlessServer()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~EndlessServer()
    {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/device/config"; }
    long long sent() const { return sent_; }

private:
    void run()
    {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            char buf[4096];
            (void)::recv(c, buf, sizeof buf, 0);  // the request; its content does not matter
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{";
            (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
            const std::string chunk(64 * 1024, ' ');
            for (ssize_t n; !stop_ && (n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0;)
                sent_ += n;
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long long> sent_{0};
    std::thread thread_;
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
