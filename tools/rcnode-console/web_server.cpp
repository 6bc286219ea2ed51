// The dashboard's start and stop: the broker link, the listener, the threads.
#include <signal.h>
#include <unistd.h>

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

// model_ is built from the member id_, since the parameter has already been moved from; this
// relies on id_ being declared before model_. The gate made here only fills the place until run()
// has the token.
Server::Server(const WebInvocation& inv, std::string id)
    : inv_(inv), id_(std::move(id)), model_(model_for_id(id_)), gate_("", true), view_(model_)
{
    if (!id_.empty())
        machines_.emplace(id_, std::make_unique<Machine>(id_));
}

// Takes ?id= first, then the machine of --id. The pointer stays good after the lock is released,
// because the map holds each Machine by unique_ptr and drops none before the end.
Machine* Server::machine_for(const Request& req, Response& res)
{
    std::string id = req.param("id");
    if (id.empty())
        id = id_;
    if (id.empty()) {
        deny(res, 404, "no machine named: open the fleet page, or give ?id=ID");
        return nullptr;
    }
    if (!id_usable(id)) {
        deny(res, 400, "not a device ID a topic can carry: " + printable(id, 40));
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = machines_.find(id);
    if (it != machines_.end())
        return it->second.get();
    // Checked only for a machine not in the map yet: with 64 present, requests for those 64 are
    // still answered.
    if (machines_.size() >= kMachinesMax) {
        deny(res, 503, "drive pages are open for " + std::to_string(kMachinesMax) + " machines already");
        return nullptr;
    }
    // Notifying before the insertion is fine: thresholds_loop() cannot look at the map until this
    // lock is released, and by then the new machine is in it with refetch set.
    wake_.notify_all();  // its thresholds
    return machines_.emplace(id, std::make_unique<Machine>(id)).first->second.get();
}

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
            "dev2app/#", [this](const std::string& t, const std::string& p) { on_message(t, p); }, error)) {
        std::fprintf(stderr, "rcnode-console: %s\n", error.c_str());
        return kExitFailure;
    }
    routes(assets);
    // Listening comes before the token and the printed address because both take the real port,
    // which is known only now when inv_.port is 0.
    const int port = http_.listen(inv_.host, inv_.port, error);
    if (port < 0) {
        std::fprintf(stderr, "rcnode-console: %s\n", error.c_str());
        link_.close();
        return kExitFailure;
    }
    std::string made_file;
    std::optional<std::string> token = web_token(inv_, port, made_file, error);
    if (!token) {
        std::fprintf(stderr, "rcnode-console: %s\n", error.c_str());
        link_.close();
        return kExitUsage;
    }
    if (!inv_.token.empty())
        std::fprintf(stderr, "rcnode-console: warning: --token shows in ps to every user of this machine; "
                             "use --token-file FILE or RCNODE_WEB_TOKEN\n");
    // Must come before http_.run(), which is what starts answering requests.
    gate_ = Gate(*token, host_is_loopback(inv_.host));
    if (!inv_.scrape_token_file.empty()) {
        std::optional<std::string> scrape = read_token_file("--scrape-token-file", inv_.scrape_token_file, error);
        if (!scrape) {
            std::fprintf(stderr, "rcnode-console: %s\n", error.c_str());
            link_.close();
            return kExitUsage;
        }
        scrape_token_ = *scrape;
    }
    // Printed once: the page trades it for a cookie and takes it out of its address.
    std::printf("dashboard: %s\n", web_address(inv_.host, port, *token).c_str());
    if (!made_file.empty())
        std::printf("dashboard token file: %s\n", made_file.c_str());
    // A stdout that is a pipe or file is fully buffered, and http_.run() blocks: without the flush
    // the address could stay unseen until the end.
    std::fflush(stdout);

    // Threads start only after the last early return, since destroying a std::thread that was not
    // joined ends the process.
    std::thread signals([this] { wait_for_signal(); });
    std::thread ticker([this] { tick(); });
    std::thread settings_fetch([this] { thresholds_loop(); });
    link_state();
    http_.run();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that a loop which has just tested stop_ but does not sleep yet
        // cannot miss the notify below.
        stop_.store(true);
    }
    stop_hubs();
    wake_.notify_all();
    ticker.join();
    settings_fetch.join();
    // Ends the sigwait() if the server came back without a signal. SIGTERM is blocked in that
    // thread, so it is handed to sigwait() and does not kill the process.
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    // Leave the machines at rest rather than waiting for their watchdogs.
    for (auto& [id, m] : machines_) {
        // The map is walked without the lock: the server, the ticker and the settings thread,
        // which use it too, have ended.
        if (!m->drove.load())
            continue;
        for (const std::string& message : Holds(m->model.code).stop_all())
            link_.publish(protocol::command_topic(id), message, true, error);
    }
    link_.close();
    if (!made_file.empty())
        unlink(made_file.c_str());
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
    // Needs the three signals blocked beforehand, as web_main() does. It returns once, so a second
    // Ctrl-C stays pending and does not cut the stop short.
    sigwait(&set, &sig);
    // The streams end first: the server waits for its threads.
    stop_hubs();
    http_.stop();
}

void Server::stop_hubs()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, m] : machines_)
        m->hub.stop();
}

void Server::routes(const std::string& assets)
{
    serve_files(http_, gate_, assets, id_.empty());
    fleet_routes();
    http_.stream("/events", [this](const Request& req, Response& res) { return events(req, res); });
    // Commands go first, even while pages load or streams are full.
    http_.route(
        "POST", "/api/command", [this](const Request& req, Response& res) { command(req, res); }, true);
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
    // Without --id the fleet page is the start page; a trace is of this root's own machine.
    std::string id = inv->id;
    // root_id is called only for a trace without --id; otherwise an empty id is valid and goes on
    // to Server.
    if (id.empty() && !inv->trace.empty() && !root_id(id, error)) {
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
    // Writing to a page that has gone then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_ALL);
    int status = web::Server(*inv, id).run();
    // The temporary Server is destroyed at the end of the statement above, so its members are gone
    // before curl is cleaned up.
    curl_global_cleanup();
    return status;
}

}  // namespace console
