// The dashboard's start and stop: the broker link, the listener, the threads.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <curl/curl.h>

#include "common/config.h"
#include "status.h"
#include "web_server.h"

namespace console {

namespace web {

namespace {
constexpr auto kConnectTimeout = std::chrono::seconds(5);
}

Server::Server(const WebInvocation& inv, std::string id)
    : inv_(inv), id_(std::move(id)), model_(model_for_id(id_)), gate_(inv.token), view_(model_)
{}

int Server::run()
{
    std::string error;
    const std::string assets = assets_dir();
    if (assets.empty()) {
        std::fprintf(stderr, "rcnode-console: the dashboard's files are not installed (index.html in %s)\n",
                     assets_install_dir());
        return kExitFailure;
    }
    if (!link_.open(settings(), kConnectTimeout, error)) {
        std::fprintf(stderr, "rcnode-console: %s\n", error.c_str());
        return kExitFailure;
    }
    if (!link_.subscribe(
            machine_topics(id_), [this](const std::string& t, const std::string& p) { on_message(t, p); }, error)) {
        std::fprintf(stderr, "rcnode-console: %s\n", error.c_str());
        return kExitFailure;
    }
    // Each open stream holds a thread: httplib's own count (8 on a board of 4 cores)
    // would leave none for the commands.
    http_.new_task_queue = [] { return new httplib::ThreadPool(kStreamsMax + kRequestThreads); };
    routes(assets);
    int port = inv_.port;
    if (port == 0)
        port = http_.bind_to_any_port(inv_.host.c_str());
    else if (!http_.bind_to_port(inv_.host.c_str(), port))
        port = -1;
    if (port <= 0) {
        std::fprintf(stderr, "rcnode-console: cannot listen on %s:%d: %s\n", inv_.host.c_str(), inv_.port,
                     std::strerror(errno));
        link_.close();
        return kExitFailure;
    }
    const bool v6 = inv_.host.find(':') != std::string::npos;
    std::printf("dashboard: http://%s%s%s:%d/%s\n", v6 ? "[" : "", inv_.host.c_str(), v6 ? "]" : "", port,
                inv_.token.empty() ? "" : "  (add ?token=<the token> to the address)");
    std::fflush(stdout);

    std::thread signals([this] { wait_for_signal(); });
    std::thread ticker([this] { tick(); });
    std::thread settings_fetch([this] { thresholds_loop(); });
    link_state();
    http_.listen_after_bind();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.store(true);
    }
    hub_.stop();
    wake_.notify_all();
    ticker.join();
    settings_fetch.join();
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    // Leave the machine at rest rather than waiting for its watchdog.
    if (drove_.load()) {
        for (const std::string& m : Holds(model_.code).stop_all())
            link_.publish(protocol::command_topic(id_), m, true, error);
    }
    link_.close();
    return kExitOk;
}

void Server::wait_for_signal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    int sig = 0;
    sigwait(&set, &sig);
    // The streams end first: the server waits for its threads.
    hub_.stop();
    // A signal in the moment before the server listens would find nothing to stop.
    while (!stop_.load()) {
        http_.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Server::routes(const std::string& assets)
{
    serve_files(http_, gate_, assets);
    http_.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
    http_.Post("/api/command", [this](const httplib::Request& req, httplib::Response& res) { command(req, res); });
}

}  // namespace web

int web_main(const std::vector<std::string>& args, bool (*root_id)(std::string& id, std::string& error))
{
    std::string error;
    std::optional<WebInvocation> inv = parse_web_args(args, error);
    if (!inv) {
        std::fprintf(stderr, "rcnode-console: %s\n%s", error.c_str(), web_usage_text().c_str());
        return kExitUsage;
    }
    if (inv->help) {
        std::fputs(web_usage_text().c_str(), stdout);
        return kExitOk;
    }
    if (config_load(error) != 0) {
        std::fprintf(stderr, "rcnode-console: %s\n", error.c_str());
        return kExitUsage;
    }
    std::string id = inv->id;
    if (id.empty() && !root_id(id, error)) {
        std::fprintf(stderr, "rcnode-console: %s\n", error.c_str());
        return kExitUsage;
    }
    // The signals are taken by one thread alone; every other thread starts with them blocked.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_ALL);
    int status = web::Server(*inv, id).run();
    curl_global_cleanup();
    return status;
}

}  // namespace console
