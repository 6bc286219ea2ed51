// The dashboard's server and its parts, shared by the web_*.cpp files only: the gate that
// lets a request in (web_auth.cpp), the hub of the event stream (web_events.cpp), the
// command API (web_commands.cpp), the page's files (web_files.cpp), the machine's state it
// keeps and sends (web_state.cpp), the start and the stop (web_server.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cjson/cJSON.h>

#include "board_view.h"
#include "console.h"
#include "link.h"
#include "web.h"
#include "web_fleet.h"
#include "web_http.h"
#include "web_world.h"

namespace console::web {

constexpr int kStreamsMax = 32;  // in all; the server allows eight a client address

std::string print(const cJSON* j);
long long unix_ms();
double monotonic_s();

// An answer of {"error": why} with its status.
void deny(Response& res, int status, const std::string& why);

// Compares without leaving the length of the common prefix in the time taken.
bool same_secret(std::string_view a, std::string_view b);
// The value of one cookie of a Cookie header.
std::string cookie(const std::string& header, const std::string& name);

// Who may call: every request carries the token, as a bearer, in the cookie the page got
// for it, or once in the address (answered with the cookie and a redirect to the address
// without it). On a loopback listener the Host must be a loopback name too: a site that
// points its name at 127.0.0.1 gets no further.
class Gate {
public:
    Gate(std::string token, bool loopback) : token_(std::move(token)), loopback_(loopback) {}
    // False with the refusal (or the redirect) in res.
    bool allowed(const Request& req, Response& res) const;

private:
    std::string token_;
    bool loopback_;
};

// What the pages are told: every event goes to every open stream; a stream that opens
// later gets the last state of each kind and the telemetry of the last 10 minutes first.
class Hub {
public:
    // A page's stream: its events, and an eventfd that wakes its thread when one comes
    // (the thread also watches the page's socket).
    struct Stream {
        Stream();
        ~Stream();
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        std::deque<std::string> queue;
        bool dropped = false;
        int wake = -1;
    };

    // Nothing when every place is taken or the server stops.
    std::shared_ptr<Stream> open(const std::string& hello);
    void close(const std::shared_ptr<Stream>& s);
    // Kinds other than telemetry keep only their last state: `later`, when given, is what a
    // stream that opens later gets of it instead of `data` (the world's whole path, where
    // the open ones get only its new points).
    void publish(const std::string& name, const std::string& data, const std::string* later = nullptr);
    // Only the state a stream that opens later gets.
    void keep(const std::string& name, const std::string& later);
    // The events due for this stream (its wake-up read); false once the stream must end
    // (the server stops, or the page fell too far behind).
    bool take(const std::shared_ptr<Stream>& s, std::string& out);
    void stop();

private:
    static std::string event(const std::string& name, const std::string& data);

    void wake_all();

    std::mutex mutex_;
    bool stopping_ = false;
    std::list<std::shared_ptr<Stream>> streams_;
    std::vector<std::pair<std::string, std::string>> last_;
    std::deque<std::pair<long long, std::string>> history_;
};

// The page's own files: installed beside the console, else in the source tree it was
// built from; empty when neither has them.
std::string assets_dir();
// Where an installed console finds them.
const char* assets_install_dir();
// GET routes for the page's files, each behind the gate. "/" is the fleet page when
// fleet_start and no ?id= names a machine.
void serve_files(HttpServer& http, const Gate& gate, const std::string& assets, bool fleet_start);

// The battery thresholds the settings service gives this machine, read as the daemon
// reads them at its start; nothing when the service cannot say.
std::optional<std::string> fetch_thresholds(const std::string& id);

// A machine with drive pages: its model and its pages' stream. The one of --id is there
// from the start (its plots then hold the last 10 minutes); another comes with its first page.
struct Machine {
    explicit Machine(std::string machine_id) : id(std::move(machine_id)), model(model_for_id(id)) {}
    const std::string id;
    const Model model;
    Hub hub;
    std::atomic<bool> drove{false};
    bool refetch = true;  // its thresholds are due (under Server::mutex_)
    double refetch_after = 0;  // not asked again before (monotonic s; under Server::mutex_)
    int online_known = -1;  // what its pages were last told (under Server::mutex_)
};

class Server {
public:
    static constexpr size_t kMachinesMax = 64;  // with drive pages at once

    // id: the machine of --id, or empty (the fleet page is then the start page).
    Server(const WebInvocation& inv, std::string id);
    int run();

private:
    // web_server.cpp
    void wait_for_signal();
    void stop_hubs();
    void routes(const std::string& assets);
    // The machine a request names (?id=, else the one of --id), made when it has none yet;
    // nullptr with the refusal in res.
    Machine* machine_for(const Request& req, Response& res);
    // web_state.cpp
    void on_message(const std::string& t, const std::string& payload);
    void link_state();
    void thresholds_loop();
    void tick();
    std::string outputs_json(double now) const;
    void world_state(double now, bool reset);
    std::string hello(const Machine& m) const;
    // The broker link is up and the machine is known to be there (not offline, not stale,
    // and said "online" or reporting).
    bool online(const Machine& m);
    void machine_state();
    // web_events.cpp
    HttpServer::StreamBody events(const Request& req, Response& res);
    // web_fleet_routes.cpp
    void fleet_routes();
    // web_commands.cpp
    void command(const Request& req, Response& res);
    void count_command(bool sent);

    WebInvocation inv_;
    std::string id_;  // of --id; may be empty
    Model model_;  // of --id
    Gate gate_;  // its token set before the server runs
    BoardView view_;  // the ticker thread's only
    WorldTrack world_;  // the ticker thread's only
    Link link_;
    Fleet fleet_;
    std::string scrape_token_;  // GET /metrics only
    HttpServer http_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, std::unique_ptr<Machine>> machines_;  // never removed before the end
    std::string last_link_;  // the link event the pages were last sent
    std::atomic<unsigned long long> commands_sent_{0}, commands_refused_{0};
};

}  // namespace console::web
