// rcnode-console: drive an rcnode machine and watch it, over MQTT only.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "board_view.h"
#include "common/config.h"
#include "console.h"
#include "identity/id_line.h"
#include "link.h"
#include "screen.h"
#include "status.h"
#include "web.h"

using namespace console;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);
// The daemon reports every 3 s: after a little longer, watch says what it waits for.
constexpr double kNoReportNoticeS = 3.5;

int usage_error(const std::string& why)
{
    std::fprintf(stderr, "rcnode-console: %s\n%s", why.c_str(), usage_text().c_str());
    return kExitUsage;
}

// The ID the daemon on this root answers to: its ID file, else the newest backup, as the
// daemon itself falls back; read once, never waiting on a FIFO.
bool root_id(std::string& id, std::string& error)
{
    DeviceIdLine line;
    if (!read_device_id_once(line, error)) {
        error = "no device ID: " + error + "; give --id ID";
        return false;
    }
    id = line.topic_id;
    return true;
}

int send(const Invocation& inv, const std::string& id)
{
    std::string error;
    std::optional<std::string> message = send_message(inv.send, model_for_id(id), error);
    if (!message)
        return usage_error(error);
    Link link;
    const std::string topic = protocol::command_topic(id);
    if (!link.open(settings(), kConnectTimeout, error) || !link.publish(topic, *message, true, error)) {
        std::fprintf(stderr, "rcnode-console: %s\n", error.c_str());
        return kExitFailure;
    }
    std::printf("%s %s\n", topic.c_str(), message->c_str());
    // Sent as asked, but a message the daemon will not act on must not pass unnoticed.
    if (inv.send[0] == "raw") {
        for (const std::string& w : raw_warnings(*message))
            std::fprintf(stderr, "rcnode-console: warning: %s\n", w.c_str());
    }
    return kExitOk;
}

// The local time of day, "HH:MM:SS", that begins each line of watch.
std::string clock_stamp()
{
    time_t now = time(nullptr);
    tm tm{};
    localtime_r(&now, &tm);
    char stamp[16];
    strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    return stamp;
}

// A status line of watch: with --json the message as it came, else "HH:MM:SS  ID  status …".
void print_status(const std::string& id, const std::string& payload, bool json)
{
    const std::optional<Status> st = parse_status(payload);
    if (json) {
        std::printf("%s\n", printable(payload, 4096).c_str());
    } else {
        std::printf("%s  %s  status %s\n", clock_stamp().c_str(), id.c_str(),
                    st ? status_text(*st).c_str() : ("unreadable: " + printable(payload)).c_str());
    }
    std::fflush(stdout);
}

int watch(const Invocation& inv, const std::string& id)
{
    // The signals are taken by this thread alone, so that Ctrl-C ends the watch cleanly.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    Link link;
    std::string error;
    if (!link.open(settings(), kConnectTimeout, error)) {
        std::fprintf(stderr, "rcnode-console: %s\n", error.c_str());
        return kExitFailure;
    }
    std::mutex out;
    std::atomic<int> seen{0};
    const bool json = inv.json;
    auto on_report = [&](const std::string& topic, const std::string& payload) {
        std::lock_guard<std::mutex> lock(out);
        if (topic != protocol::report_topic(id)) {
            if (topic == status_topic(id))
                print_status(id, payload, json);
            return;
        }
        if (inv.count && seen.load() >= inv.count)
            return;
        if (json) {
            std::printf("%s\n", printable(payload, 4096).c_str());
        } else {
            const std::string stamp = clock_stamp();
            std::optional<Report> r = parse_report(payload);
            if (r)
                std::printf("%s  %s  %s\n", stamp.c_str(), id.c_str(), report_line(*r).c_str());
            else
                std::printf("%s  %s  unreadable report: %s\n", stamp.c_str(), id.c_str(), printable(payload).c_str());
        }
        std::fflush(stdout);
        ++seen;
    };
    if (!link.subscribe(machine_topics(id), on_report, error)) {
        link.close();
        std::fprintf(stderr, "rcnode-console: %s\n", error.c_str());
        return kExitFailure;
    }
    bool was_connected = true;
    const timespec step{0, 100 * 1000 * 1000};
    const auto started = std::chrono::steady_clock::now();
    bool told_waiting = false;
    while (!inv.count || seen.load() < inv.count) {
        if (sigtimedwait(&stop, nullptr, &step) > 0)
            break;
        if (!told_waiting && seen.load() == 0 &&
            std::chrono::steady_clock::now() - started > std::chrono::duration<double>(kNoReportNoticeS)) {
            std::fprintf(stderr, "rcnode-console: no report yet, waiting for dev2app/%s (is the daemon running?)\n",
                         id.c_str());
            told_waiting = true;
        }
        bool c = link.connected();
        if (c != was_connected)
            std::fprintf(stderr, "rcnode-console: %s\n", link.state_text().c_str());
        was_connected = c;
    }
    link.close();
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string error;
    if (is_web_command(std::vector<std::string>(argv + 1, argv + argc)))
        return web_main(std::vector<std::string>(argv + 1, argv + argc), root_id);
    std::optional<Invocation> inv = parse_args(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!inv)
        return usage_error(error);
    if (inv->mode == Mode::Help) {
        std::fputs(usage_text().c_str(), stdout);
        return kExitOk;
    }
    if (config_load(error) != 0) {
        std::fprintf(stderr, "rcnode-console: %s\n", error.c_str());
        return kExitUsage;
    }
    if (inv->mode == Mode::Send) {
        // Bad words are a usage error before any look at the ID (the pins are checked later).
        if (!send_message(inv->send, Model{}, error))
            return usage_error(error);
    }
    std::string id = inv->id;
    if (id.empty() && !root_id(id, error)) {
        std::fprintf(stderr, "rcnode-console: %s\n", error.c_str());
        return kExitUsage;
    }
    switch (inv->mode) {
    case Mode::Send: return send(*inv, id);
    case Mode::Watch: return watch(*inv, id);
    default: break;
    }
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return usage_error("the interactive console needs a terminal; use send or watch in scripts");
    Link link;
    if (!link.open(settings(), kConnectTimeout, error)) {
        std::fprintf(stderr, "rcnode-console: %s\n", error.c_str());
        return kExitFailure;
    }
    return run_interactive(link, id, model_for_id(id), inv->trace, printable(inv->dashboard, 120));
}
