/*
 * Serves the dashboard over HTTP and passes data between its pages and the machine's broker
 * topics. Reports and status arrive in Server::on_message, become JSON and go through Hub to each
 * open /events stream; commands travel the other way, from a POST through web_command_messages to
 * the link. Beside the HTTP pool, one thread waits for signals, one ticks every 100 ms and one
 * fetches battery thresholds. They share flags under Server::mutex_. Shutdown has an order:
 * streams end, the server stops, the helper threads are joined, a stop is sent if commands were,
 * and the link closes last.
 */
#include "web.h"

#include <arpa/inet.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <httplib.h>

#include "actuation/models.h"
#include "board_view.h"
#include "common/config.h"
#include "common/json.h"
#include "link.h"
#include "status.h"

#ifndef RCNODE_WEB_SOURCE_DIR
#define RCNODE_WEB_SOURCE_DIR ""
#endif
#ifndef RCNODE_WEB_INSTALL_DIR
#define RCNODE_WEB_INSTALL_DIR ""
#endif

namespace console {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr const char* kDygraphsDir = "/usr/share/javascript/dygraphs";
constexpr long long kHistoryMs = 10 * 60 * 1000;  // the plots show the last 10 minutes
constexpr size_t kHistoryMax = 1000;  // reports come every 3 s: 200 in 10 minutes
constexpr size_t kQueueMax = 512;  // a page this far behind is dropped
constexpr int kStreamsMax = 8;  // the rest of the server's threads stay free for commands
constexpr int kRequestThreads = kStreamsMax;  // beside the streams: a kept-alive command link per page
constexpr const char* kTokenCookie = "rcnode_token";

// cJSON allocates the text, so it is copied and freed here. A null result, as when memory runs
// out, becomes an empty string.
std::string print(const cJSON* j)
{
    char* text = cJSON_PrintUnformatted(j);
    std::string out = text ? text : "";
    cJSON_free(text);
    return out;
}

// Wall-clock time, for the timestamps sent to pages and the age of the history. Intervals use
// monotonic_s, which a clock change does not move.
long long unix_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double monotonic_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The number at the start of a report field ("45.23°C"), or nothing.
void add_number(cJSON* o, const char* name, const std::string& text)
{
    char* end = nullptr;
    // strtod sets errno only on an error, so an older value has to be cleared first.
    errno = 0;
    double v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    // Text without a leading number, out-of-range values, and the "inf" and "nan" that strtod
    // accepts all become null, since JSON has no such numbers. The unit after the number is
    // ignored: "45.23°C" gives 45.23.
    if (text.empty() || end == text.c_str() || errno == ERANGE || !std::isfinite(v))
        cJSON_AddNullToObject(o, name);
    else
        cJSON_AddNumberToObject(o, name, v);
}

// Splits "HOST:PORT" ("[::1]:8080" for IPv6).
bool split_listen(const std::string& text, std::string& host, int& port)
{
    // The last colon separates the port, since an IPv6 address has colons of its own. An empty
    // host or an empty port is refused.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    host = text.substr(0, colon);
    // "[::1]:8080" gives "::1". Without brackets, "::1:8080" is refused because the end of the
    // address would be unclear.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        return false;
    const std::string p = text.substr(colon + 1);
    // At most five digits, so the value is 99999 or less and from_chars cannot overflow the int;
    // the range check comes after.
    if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) || p.size() > 5)
        return false;
    std::from_chars(p.data(), p.data() + p.size(), port);
    if (port > 65535)
        return false;
    in6_addr a6{};
    in_addr a4{};
    // Accepts localhost or a numeric address only. Other names are not looked up.
    return host == "localhost" || inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Compares without leaving the length of the common prefix in the time taken.
bool same_secret(std::string_view a, std::string_view b)
{
    // Equal lengths are also needed so that b[i] stays in range. From here the loop runs to its
    // end, collecting differences instead of leaving at the first one.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The value of one cookie of a Cookie header.
std::string cookie(const std::string& header, const std::string& name)
{
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string::npos)
            end = header.size();
        std::string part = header.substr(at, end - at);
        part.erase(0, part.find_first_not_of(' '));
        // The "=" is part of the comparison, so a cookie whose name merely starts the same does
        // not match. In "a=1; rcnode_token=xyz" the second part, without its leading space, gives
        // "xyz".
        if (part.rfind(name + "=", 0) == 0)
            return part.substr(name.size() + 1);
        at = end + 1;
    }
    return "";
}

}  // namespace

// Judges both the listen address and the Host header of requests, so the two agree on what
// loopback means.
bool host_is_loopback(std::string_view host)
{
    if (host == "localhost" || host == "::1")
        return true;
    in_addr a{};
    std::string h(host);
    return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Looks for the first word that is neither an option nor an option's value, and tells whether it
// is "web".
bool is_web_command(const std::vector<std::string>& args)
{
    for (size_t i = 0; i < args.size(); ++i) {
        // Options that take a value must be listed here, or the value would pass for the verb. In
        // "--id web status" the word "web" is skipped and "status" decides.
        if (args[i] == "--id" || args[i] == "--trace" || args[i] == "--listen" || args[i] == "--token") {
            ++i;
            continue;
        }
        if (args[i].rfind("--", 0) != 0)
            return args[i] == "web";
    }
    return false;
}

std::string web_usage_text()
{
    return "usage: rcnode-console [--id ID] web [--listen HOST:PORT] [--token TOKEN] [--trace FILE]\n"
           "  Serves the dashboard (default --listen 127.0.0.1:8080; port 0 takes a free one). A listener\n"
           "  off loopback needs --token; every request must then carry it (?token= or\n"
           "  \"Authorization: Bearer TOKEN\"). --trace FILE shows the simulated board's outputs.\n";
}

// Returns nothing with a reason in error. For --help it returns an invocation with help set, even
// if the rest of the line was not read.
std::optional<WebInvocation> parse_web_args(const std::vector<std::string>& args, std::string& error)
{
    WebInvocation inv;
    bool verb = false;
    auto on_option = [&](const std::string& a, const std::string& value) {
        if (a == "--help") {
            // Returning false ends the reading as an error would; inv.help tells the two apart
            // afterwards.
            inv.help = true;
            return false;
        } else if (a == "--id") {
            if (!id_option(value, inv.id, error))
                return false;
        } else if (a == "--listen") {
            if (!split_listen(value, inv.host, inv.port)) {
                error = "--listen " + printable(value, 60) +
                        ": not HOST:PORT (an IP address or localhost, port 0 to 65535)";
                return false;
            }
        } else if (a == "--token") {
            inv.token = value;
            // The token travels in a header, a cookie or the query, so bytes up to 0x20 and 0x7f
            // are refused at the start instead of failing on each request.
            if (std::any_of(inv.token.begin(), inv.token.end(),
                            [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
                error = "--token: spaces and control characters cannot be carried in a request";
                return false;
            }
        } else if (a == "--trace") {
            inv.trace = value;
        }
        return true;
    };
    auto on_word = [&](const std::string& w) {
        // The assignment is also the result: the first "web" is accepted, while a second one or
        // any other word is an error.
        if (w == "web" && !verb)
            return verb = true;
        error = "web takes no argument: " + printable(w, 40);
        return false;
    };
    const std::vector<LongOption> options{
        {"help", false}, {"id", true}, {"listen", true}, {"token", true}, {"trace", true}};
    if (!read_command_line(
            args, options, on_option, on_word, [] { return false; }, error))
        return inv.help ? std::optional<WebInvocation>(inv) : std::nullopt;
    // Checked once the whole line is read, because --token may come after --listen. An empty token
    // counts as none.
    if (!host_is_loopback(inv.host) && inv.token.empty()) {
        error = "--listen " + inv.host +
                ": not a loopback address; give --token TOKEN, which every request must "
                "then carry";
        return std::nullopt;
    }
    return inv;
}

// Translates a page's command into the words of the console's send command, so send_message
// applies the same limits to both. Returns the payloads to publish, or nothing with the reason in
// error.
std::optional<std::vector<std::string>> web_command_messages(std::string_view body, const Model& model,
                                                             std::string& error)
{
    JsonPtr root(cJSON_ParseWithLength(body.data(), body.size()));
    if (!root || !cJSON_IsObject(root.get())) {
        error = "not a JSON object: " + printable(body, 60);
        return std::nullopt;
    }
    const cJSON* first = root->child;
    // An object with two members is refused as a whole, so one request cannot carry two commands
    // whose order would matter.
    if (!first || first->next) {
        error = "expected one member: drive, pin or stop";
        return std::nullopt;
    }
    // A number as the console's command line would spell it, so that send's checks apply.
    auto word = [](const cJSON* v) -> std::string {
        // cJSON prints 17.0 as "17" and 17.5 as "17.5", so a fraction reaches send_message
        // unrounded and is judged there.
        if (cJSON_IsNumber(v))
            return print(v);
        return cJSON_IsString(v) ? std::string(v->valuestring) : print(v);
    };
    const std::string name = first->string;
    std::vector<std::string> words;
    if (name == "drive" && cJSON_IsObject(first)) {
        const cJSON* dir = cJSON_GetObjectItemCaseSensitive(first, "direction");
        const cJSON* mag = cJSON_GetObjectItemCaseSensitive(first, "magnitude");
        if (!cJSON_IsString(dir) || !cJSON_IsNumber(mag)) {
            error = "drive: expected {\"direction\":\"forward|reverse|left|right\",\"magnitude\":VAL}";
            return std::nullopt;
        }
        // {"drive":{"direction":"left","magnitude":120}} becomes the words drive, left, 120.
        words = {"drive", dir->valuestring, word(mag)};
    } else if (name == "pin" && cJSON_IsObject(first)) {
        const cJSON* pin = cJSON_GetObjectItemCaseSensitive(first, "pin");
        const cJSON* level = cJSON_GetObjectItemCaseSensitive(first, "level");
        if (!cJSON_IsNumber(pin) || !cJSON_IsNumber(level)) {
            error = "pin: expected {\"pin\":PIN,\"level\":0|1}";
            return std::nullopt;
        }
        // 1 and 0 become "on" and "off". Another number, such as 2, is passed on as it is for
        // send_message to judge.
        std::string on = level->valuedouble == 1 ? "on" : level->valuedouble == 0 ? "off" : word(level);
        words = {"pin", word(pin), on};
    } else if (name == "stop" && cJSON_IsTrue(first)) {
        Holds holds(model.code);
        return holds.stop_all();
    } else {
        error = "unknown command " + printable(name, 40) + " (drive, pin or stop)";
        return std::nullopt;
    }
    std::optional<std::string> m = send_message(words, model, error);
    if (!m)
        return std::nullopt;
    return std::vector<std::string>{*m};
}

// Gives the electrical values as plain numbers or null for plotting, and the temperature a second
// time as the original text. The caller supplies the arrival time in Unix milliseconds, which a
// double holds exactly.
std::string report_json(const Report& r, long long ms)
{
    JsonPtr o(cJSON_CreateObject());
    cJSON_AddNumberToObject(o.get(), "t", static_cast<double>(ms));
    add_number(o.get(), "V", r.voltage);
    add_number(o.get(), "I", r.current);
    add_number(o.get(), "T", r.temperature);
    cJSON_AddStringToObject(o.get(), "ip", r.ip.c_str());
    cJSON_AddStringToObject(o.get(), "version", r.version.c_str());
    cJSON_AddStringToObject(o.get(), "temperature", r.temperature.c_str());
    return print(o.get());
}

// Rebuilds the message from the known members instead of passing it through, so unknown ones do
// not reach the pages. Absent or wrongly typed members are left out; without a text "state" there
// is no result.
std::optional<std::string> status_json(std::string_view payload)
{
    JsonPtr in(cJSON_ParseWithLength(payload.data(), payload.size()));
    const cJSON* state = cJSON_GetObjectItemCaseSensitive(in.get(), "state");
    if (!cJSON_IsString(state))
        return std::nullopt;
    JsonPtr o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "state", printable(state->valuestring, 20).c_str());
    for (const char* name : {"model", "version"}) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(in.get(), name);
        if (cJSON_IsString(v))
            cJSON_AddStringToObject(o.get(), name, printable(v->valuestring, 64).c_str());
    }
    const cJSON* since = cJSON_GetObjectItemCaseSensitive(in.get(), "since");
    if (cJSON_IsNumber(since) && std::isfinite(since->valuedouble))
        cJSON_AddNumberToObject(o.get(), "since", since->valuedouble);
    return print(o.get());
}

namespace {

// What the pages are told: every event goes to every open stream; a stream that opens
// later gets the last state of each kind and the telemetry of the last 10 minutes first.
class Hub {
public:
    // One page's pending events, already in wire format. Both fields are guarded by the Hub's
    // mutex, though the stream is also held by the HTTP callbacks.
    struct Stream {
        std::deque<std::string> queue;
        bool dropped = false;
    };

    // Returns null when the limit is reached or the server is stopping. A stream obtained here
    // must be handed to close(), or its place stays taken.
    std::shared_ptr<Stream> open(const std::string& hello)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (static_cast<int>(streams_.size()) >= kStreamsMax || stopping_)
            return nullptr;
        // The replay and the registration happen under one lock, so an event published meanwhile
        // is neither lost nor delivered twice.
        auto s = std::make_shared<Stream>();
        s->queue.push_back(event("hello", hello));
        for (const auto& [name, data] : last_)
            s->queue.push_back(event(name, data));
        for (const auto& h : history_)
            s->queue.push_back(event("telemetry", h.second));
        streams_.push_back(s);
        return s;
    }

    void close(const std::shared_ptr<Stream>& s)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        streams_.remove(s);
    }

    // Kinds other than telemetry keep only their last state.
    void publish(const std::string& name, const std::string& data)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (name == "telemetry") {
                const long long now = unix_ms();
                history_.emplace_back(now, data);
                // Trims by count and by age, oldest first. With now at 1000000, entries stamped
                // before 400000 go; the one just added has an age of 0 and stays.
                while (!history_.empty() &&
                       (history_.size() > kHistoryMax || history_.front().first < now - kHistoryMs))
                    history_.pop_front();
            } else {
                // The old entry of this kind is replaced, so last_ grows with the number of kinds
                // and not with the number of events.
                last_.erase(std::remove_if(last_.begin(), last_.end(), [&](auto& e) { return e.first == name; }),
                            last_.end());
                last_.emplace_back(name, data);
            }
            const std::string e = event(name, data);
            for (auto& s : streams_) {
                // A full queue marks the stream instead of making the publisher wait, so one slow
                // page cannot hold up the link's callback or the other pages.
                if (s->queue.size() >= kQueueMax)
                    s->dropped = true;
                else
                    s->queue.push_back(e);
            }
        }
        // The streams wait on one shared condition, so all are woken. Notifying after the lock is
        // released lets them take the mutex at once.
        changed_.notify_all();
    }

    // The events due for this stream, waiting up to `wait` for one; false once the stream
    // must end (the server stops, or the page fell too far behind).
    bool take(const std::shared_ptr<Stream>& s, std::chrono::milliseconds wait, std::string& out)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before waiting, so events queued earlier are returned
        // immediately.
        changed_.wait_for(lock, wait, [&] { return stopping_ || s->dropped || !s->queue.empty(); });
        // Stopping or being dropped wins over queued events, which are then discarded.
        if (stopping_ || s->dropped)
            return false;
        // Stays empty when the wait times out. That still returns true, and the caller uses it to
        // send a sign of life.
        out.clear();
        for (const std::string& e : s->queue)
            out += e;
        s->queue.clear();
        return true;
    }

    // Final: afterwards open() refuses and take() ends each stream. Calling it again changes
    // nothing, and shutdown after a signal does so.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }

private:
    static std::string event(const std::string& name, const std::string& data)
    {
        // Server-sent event format: the blank line ends the event. The data must be a single line,
        // which unformatted cJSON output is because line breaks inside strings are escaped.
        return "event: " + name + "\ndata: " + data + "\n\n";
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::list<std::shared_ptr<Stream>> streams_;
    std::vector<std::pair<std::string, std::string>> last_;
    std::deque<std::pair<long long, std::string>> history_;
};

// libcurl's write callback. Returning less than it was given makes the transfer fail, which limits
// an answer to 65536 bytes.
size_t collect(void* data, size_t size, size_t n, void* out)
{
    auto* s = static_cast<std::string*>(out);
    if (s->size() + size * n > 65536)
        return 0;
    s->append(static_cast<const char*>(data), size * n);
    return size * n;
}

// The battery thresholds the settings service gives this machine, read as the daemon
// reads them at its start; nothing when the service cannot say.
std::optional<std::string> fetch_thresholds(const std::string& id)
{
    CURL* curl = curl_easy_init();
    if (!curl)
        return std::nullopt;
    JsonPtr req(cJSON_CreateObject());
    cJSON_AddStringToObject(req.get(), "device_id", id.c_str());
    const std::string body = print(req.get());
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    const std::string url = settings().settings_url;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl keeps the pointer without copying the text, so body has to live until the transfer
    // is over. The same holds for the header list, freed after perform.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    // Five seconds for the whole request, which also bounds how long shutdown can wait for this
    // thread.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
    // Keeps libcurl from using signals for its timeouts, which does not suit a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Tells only whether the transfer worked. An HTTP error status also passes here, and the body
    // then decides.
    if (rc != CURLE_OK)
        return std::nullopt;
    JsonPtr root(cJSON_Parse(answer.c_str()));
    const cJSON* data = cJSON_GetObjectItem(root.get(), "data");
    const cJSON* code = cJSON_GetObjectItem(root.get(), "errCode");
    // errCode must be present, and 0 if it is a number; data must be present too.
    if (!data || !code || (cJSON_IsNumber(code) && code->valueint != 0))
        return std::nullopt;
    // A threshold the answer leaves out stays at the daemon's 0 V.
    JsonPtr o(cJSON_CreateObject());
    for (const char* name : {"warn_voltage", "err_voltage"}) {
        const cJSON* v = cJSON_GetObjectItem(data, name);
        cJSON_AddNumberToObject(o.get(), name,
                                cJSON_IsNumber(v) && std::isfinite(v->valuedouble) ? v->valuedouble : 0.0);
    }
    return print(o.get());
}

// The page's own files: installed beside the console, else in the source tree it was
// built from.
std::string assets_dir()
{
    for (const std::string& d : {std::string(RCNODE_WEB_INSTALL_DIR), std::string(RCNODE_WEB_SOURCE_DIR)}) {
        if (!d.empty() && access((d + "/index.html").c_str(), R_OK) == 0)
            return d;
    }
    return "";
}

// Owns the link, the hub and the HTTP server for one run. The handlers run on the HTTP pool's
// threads, so they read the constant members freely and change shared state through Hub, atomics
// or mutex_.
class Server {
public:
    // The model follows from the ID. id_ is read here instead of the parameter, which has been
    // moved from.
    Server(const WebInvocation& inv, std::string id)
        : inv_(inv), id_(std::move(id)), model_(model_for_id(id_)), view_(model_)
    {}

    int run()
    {
        std::string error;
        const std::string assets = assets_dir();
        if (assets.empty()) {
            std::fprintf(stderr, "rcnode-console: the dashboard's files are not installed (index.html in %s)\n",
                         RCNODE_WEB_INSTALL_DIR);
            return kExitFailure;
        }
        if (!link_.open(settings(), kConnectTimeout, error)) {
            std::fprintf(stderr, "rcnode-console: %s\n", error.c_str());
            return kExitFailure;
        }
        // Messages may arrive from here on, before a page can connect. Hub keeps the latest states
        // and the telemetry history for streams that open later.
        if (!link_.subscribe(
                machine_topics(id_), [this](const std::string& t, const std::string& p) { on_message(t, p); }, error)) {
            std::fprintf(stderr, "rcnode-console: %s\n", error.c_str());
            return kExitFailure;
        }
        // Each open stream holds a thread: httplib's own count (8 on a board of 4 cores)
        // would leave none for the commands.
        http_.new_task_queue = [] { return new httplib::ThreadPool(kStreamsMax + kRequestThreads); };
        routes(assets);
        // Binding comes before the threads start, so a taken port can return without joining
        // anything. With port 0 the system picks one, and the line printed below shows the real
        // number.
        int port = inv_.port;
        if (port == 0)
            port = http_.bind_to_any_port(inv_.host.c_str());
        else if (!http_.bind_to_port(inv_.host.c_str(), port))
            port = -1;
        if (port <= 0) {
            std::fprintf(stderr, "rcnode-console: cannot listen on %s:%d: %s\n", inv_.host.c_str(), inv_.port,
                         std::strerror(errno));
            // The subscription's callback points at this object, so the link is closed before the
            // object goes.
            link_.close();
            return kExitFailure;
        }
        const bool v6 = inv_.host.find(':') != std::string::npos;
        std::printf("dashboard: http://%s%s%s:%d/%s\n", v6 ? "[" : "", inv_.host.c_str(), v6 ? "]" : "", port,
                    inv_.token.empty() ? "" : "  (add ?token=<the token> to the address)");
        // Output to a pipe or a file is buffered, and the address must be readable before the
        // server blocks.
        std::fflush(stdout);

        std::thread signals([this] { wait_for_signal(); });
        std::thread ticker([this] { tick(); });
        std::thread settings_fetch([this] { thresholds_loop(); });
        link_state();
        // Blocks until http_.stop() is called or listening fails; the steps below handle both.
        http_.listen_after_bind();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the mutex although it is atomic: a thread that has just tested its
            // condition but not yet gone to sleep would otherwise miss the notification.
            stop_.store(true);
        }
        hub_.stop();
        wake_.notify_all();
        ticker.join();
        settings_fetch.join();
        // If listening ended without a signal, that thread still sits in sigwait, and this wakes
        // it. It finds stop_ already set and returns.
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

private:
    // Turns a stop signal into an ordered end. It relies on web_main having blocked these signals
    // in all threads, since sigwait can only collect blocked ones.
    void wait_for_signal()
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

    // Called by the link for each message below the machine's topic. Payloads that do not parse
    // are dropped and the pages keep the last good state.
    void on_message(const std::string& t, const std::string& payload)
    {
        if (t == protocol::report_topic(id_)) {
            if (std::optional<Report> r = parse_report(payload))
                hub_.publish("telemetry", report_json(*r, unix_ms()));
        } else if (t == status_topic(id_)) {
            if (std::optional<std::string> s = status_json(payload)) {
                hub_.publish("status", *s);
                // A machine that came up again has read its settings again.
                std::lock_guard<std::mutex> lock(mutex_);
                // A flag and not a count: several status messages during one fetch lead to a
                // single further fetch.
                refetch_ = true;
                wake_.notify_all();
            }
        }
        // Takes mutex_ itself, so the lock above must have ended with its block by now.
        link_state();
    }

    // Tells the pages when the broker connection changes. The ticker, the link's callback and run
    // all call it, and the comparison under the lock lets one of them report each change.
    void link_state()
    {
        const bool c = link_.connected();
        std::lock_guard<std::mutex> lock(mutex_);
        // link_known_ makes the first call publish even when the link is down, which would
        // otherwise look unchanged.
        if (link_known_ && c == link_connected_)
            return;
        link_known_ = true;
        link_connected_ = c;
        JsonPtr o(cJSON_CreateObject());
        cJSON_AddBoolToObject(o.get(), "connected", c);
        cJSON_AddStringToObject(o.get(), "text", link_.state_text().c_str());
        // Published with mutex_ held, which keeps the events in the order of the changes. Hub does
        // not call back into Server, so the two mutexes are not taken in the opposite order.
        hub_.publish("link", print(o.get()));
    }

    void thresholds_loop()
    {
        // Only the models that run the battery alarm judge their battery.
        if (!model_.profile || !model_.profile->battery_alarm)
            return;
        std::unique_lock<std::mutex> lock(mutex_);
        // The first pass fetches at once; later passes wait for a status message or the stop.
        for (bool first = true; !stop_.load(); first = false) {
            if (!first)
                wake_.wait(lock, [&] { return refetch_ || stop_.load(); });
            // Cleared before the fetch, so a status that arrives while it runs causes another one.
            refetch_ = false;
            if (stop_.load())
                break;
            // The request can take seconds. Holding the mutex through it would stall link
            // messages, the ticker and the shutdown.
            lock.unlock();
            std::optional<std::string> t = fetch_thresholds(id_);
            // After a failed fetch the pages keep the earlier thresholds, and the next try comes
            // with the next status message.
            if (t)
                hub_.publish("thresholds", *t);
            lock.lock();
        }
    }

    // Every 100 ms: the trace's new lines and the broker link's state.
    void tick()
    {
        // Without a trace this object is made but not polled, and only the link state is watched.
        TraceTail tail(inv_.trace);
        std::string last;
        double last_sent = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_.load()) {
            lock.unlock();
            bool restarted = false;
            std::vector<std::string> lines = inv_.trace.empty() ? std::vector<std::string>() : tail.poll(restarted);
            // Cleared before the new lines are applied, so the restarted trace does not mix with
            // the old one.
            if (restarted)
                view_.clear();
            for (const std::string& l : lines)
                view_.apply_line(l);
            const double now = monotonic_s();
            std::string o = inv_.trace.empty() ? std::string() : outputs_json(now);
            // The ages in the text move on: a change is sent at once, the same text each second.
            if (!inv_.trace.empty() && (o != last || now - last_sent >= 1.0)) {
                hub_.publish("outputs", o);
                last = std::move(o);
                last_sent = now;
            }
            // Catches a lost connection, after which no message would arrive to trigger the check
            // in on_message.
            link_state();
            lock.lock();
            // A stop ends the wait early. wake_ is also notified for a refetch, but the predicate
            // makes this thread go on waiting then.
            wake_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop_.load(); });
        }
    }

    // Builds one snapshot of the board for the pages. Ages are worked out against now, so the text
    // can change although the board has not.
    std::string outputs_json(double now) const
    {
        JsonPtr o(cJSON_CreateObject());
        cJSON* lines = cJSON_AddArrayToObject(o.get(), "lines");
        // The array takes ownership of each created string, and freeing the root frees them too.
        for (const std::string& l : view_.describe(now))
            cJSON_AddItemToArray(lines, cJSON_CreateString(l.c_str()));
        cJSON_AddStringToObject(o.get(), "watchdog", view_.watchdog(now).c_str());
        cJSON* pins = cJSON_AddObjectToObject(o.get(), "pins");
        for (const std::vector<int>* list : {&model_.outputs, &model_.soft_pwm}) {
            for (int p : *list) {
                // Software PWM wins over the plain level, as on the terminal screen. A negative
                // value is sent on as it is, so a page can get {"17":1,"12":-1}.
                int v = view_.soft(p) >= 0 ? view_.soft(p) : view_.level(p);
                cJSON_AddNumberToObject(pins, std::to_string(p).c_str(), v);
            }
        }
        return print(o.get());
    }

    // The first event of each stream: what stays fixed for the run, plus the server's clock at the
    // moment of opening.
    std::string hello() const
    {
        JsonPtr o(cJSON_CreateObject());
        cJSON_AddStringToObject(o.get(), "id", id_.c_str());
        cJSON_AddStringToObject(o.get(), "model", model_.name.c_str());
        cJSON_AddNumberToObject(o.get(), "code", model_.code);
        cJSON_AddNumberToObject(o.get(), "now", static_cast<double>(unix_ms()));
        cJSON_AddBoolToObject(o.get(), "trace", !inv_.trace.empty());
        // The pan-tilt head turns left on "right": the keys mean what they show.
        cJSON_AddBoolToObject(o.get(), "swap_turn", arrow_mode(model_.code, kLeft) != kLeft);
        // Outputs first and soft PWM pins after them, the order in which the terminal console
        // assigns its pin keys.
        cJSON* pins = cJSON_AddArrayToObject(o.get(), "pins");
        for (int p : model_.outputs)
            cJSON_AddItemToArray(pins, cJSON_CreateNumber(p));
        for (int p : model_.soft_pwm)
            cJSON_AddItemToArray(pins, cJSON_CreateNumber(p));
        return print(o.get());
    }

    // Every request carries the token when one is set; without one, only pages of this
    // machine's own loopback names may call (a site that points its name at 127.0.0.1
    // cannot).
    bool allowed(const httplib::Request& req, httplib::Response& res) const
    {
        if (!inv_.token.empty()) {
            const std::string query = req.get_param_value("token");
            const std::string auth = req.get_header_value("Authorization");
            std::string given = cookie(req.get_header_value("Cookie"), kTokenCookie);
            // The query wins over the Authorization header, and that over the cookie. A wrong
            // token in the address is therefore refused even when the cookie is right.
            if (!query.empty())
                given = query;
            else if (auth.rfind("Bearer ", 0) == 0)
                given = auth.substr(7);
            if (!same_secret(given, inv_.token)) {
                deny(res, 401, "this dashboard needs its token (?token= or Authorization: Bearer)");
                return false;
            }
            // The page's own requests (scripts, the stream) then carry it without help; a
            // page of another site cannot make them carry it.
            if (!query.empty())
                res.set_header("Set-Cookie",
                               std::string(kTokenCookie) + "=" + query + "; Path=/; HttpOnly; SameSite=Strict");
            return true;
        }
        std::string host = req.get_header_value("Host");
        if (!host.empty() && host.front() == '[')
            host = host.substr(1, host.find(']') == std::string::npos ? 0 : host.find(']') - 1);
        else if (size_t colon = host.rfind(':'); colon != std::string::npos)
            host = host.substr(0, colon);
        if (!host_is_loopback(host)) {
            deny(res, 403, "this dashboard answers only at a loopback address");
            return false;
        }
        return true;
    }

    // Fills the response with the status and {"error": why}. It does not end the handler, so the
    // caller returns after it.
    static void deny(httplib::Response& res, int status, const std::string& why)
    {
        JsonPtr o(cJSON_CreateObject());
        cJSON_AddStringToObject(o.get(), "error", why.c_str());
        res.status = status;
        res.set_content(print(o.get()), "application/json");
    }

    void routes(const std::string& assets)
    {
        // Makes one handler per file. Path and type are captured by value because the handler
        // outlives this call. The paths are fixed here, so nothing from a request goes into them.
        auto file = [this](std::string path, std::string type) {
            return [this, path, type](const httplib::Request& req, httplib::Response& res) {
                if (!allowed(req, res))
                    return;
                // Read anew for each request, so a changed file shows without a restart; no-cache
                // makes the browser ask again before using its copy.
                std::FILE* f = std::fopen(path.c_str(), "rb");
                if (!f) {
                    deny(res, 404, "not installed: " + path);
                    return;
                }
                std::string body;
                char buf[16384];
                for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
                    body.append(buf, n);
                std::fclose(f);
                res.set_header("Cache-Control", "no-cache");
                res.set_content(body, type.c_str());
            };
        };
        http_.Get("/", file(assets + "/index.html", "text/html; charset=utf-8"));
        http_.Get("/app.js", file(assets + "/app.js", "text/javascript; charset=utf-8"));
        http_.Get("/style.css", file(assets + "/style.css", "text/css; charset=utf-8"));
        http_.Get("/dygraphs/dygraph.min.js",
                  file(std::string(kDygraphsDir) + "/dygraph.min.js", "text/javascript; charset=utf-8"));
        http_.Get("/dygraphs/dygraph.min.css", file(std::string(kDygraphsDir) + "/dygraph.min.css", "text/css"));
        http_.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
        http_.Post("/api/command", [this](const httplib::Request& req, httplib::Response& res) { command(req, res); });
    }

    void events(const httplib::Request& req, httplib::Response& res)
    {
        if (!allowed(req, res))
            return;
        // Opened only after the access check, since each stream takes one of the few places in the
        // hub.
        std::shared_ptr<Hub::Stream> stream = hub_.open(hello());
        if (!stream) {
            deny(res, 503, "too many pages are open");
            return;
        }
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](size_t, httplib::DataSink& sink) {
                std::string out;
                // After 10 seconds without events the wait ends and a keep-alive line is written;
                // on a closed connection that write fails and ends the stream.
                if (!hub_.take(stream, std::chrono::seconds(10), out))
                    return false;
                // A comment keeps the connection known to be alive.
                if (out.empty())
                    out = ": keep-alive\n\n";
                return sink.write(out.data(), out.size());
            },
            [this, stream](bool) { hub_.close(stream); });
    }

    void command(const httplib::Request& req, httplib::Response& res)
    {
        if (!allowed(req, res))
            return;
        // A form on another site can post text/plain without asking; JSON it cannot.
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            deny(res, 415, "a command is sent as application/json");
            return;
        }
        std::string error;
        std::optional<std::vector<std::string>> messages = web_command_messages(req.body, model_, error);
        if (!messages) {
            deny(res, 400, error);
            return;
        }
        JsonPtr o(cJSON_CreateObject());
        cJSON* sent = cJSON_AddArrayToObject(o.get(), "sent");
        // Sent in order, stopping at the first failure. On success the answer lists the exact
        // payloads in "sent".
        for (const std::string& m : *messages) {
            if (!link_.publish(protocol::command_topic(id_), m, true, error)) {
                deny(res, 503, error);
                return;
            }
            cJSON_AddItemToArray(sent, cJSON_CreateString(m.c_str()));
        }
        // Remembered for the end of run, which then sends the stop messages.
        if (!messages->empty())
            drove_.store(true);
        res.set_content(print(o.get()), "application/json");
    }

    WebInvocation inv_;
    std::string id_;
    Model model_;
    BoardView view_;  // the ticker thread's only
    Link link_;
    Hub hub_;
    httplib::Server http_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> drove_{false};
    // Guards refetch_ and the two link flags, and is the mutex that waits on wake_ use.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool refetch_ = false;
    bool link_known_ = false, link_connected_ = false;
};

}  // namespace

// Returns the exit status of the web command. root_id is asked for the machine's ID only when --id
// was not given.
int web_main(const std::vector<std::string>& args, bool (*root_id)(std::string& id, std::string& error))
{
    std::string error;
    std::optional<WebInvocation> inv = parse_web_args(args, error);
    if (!inv) {
        std::fprintf(stderr, "rcnode-console: %s\n%s", error.c_str(), web_usage_text().c_str());
        return kExitUsage;
    }
    // Answered before the configuration is loaded, so help also works where the configuration is
    // broken.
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
    // Has to come before Server starts any thread, because new threads inherit the mask. A thread
    // with these signals unblocked could be picked for delivery, and the process would end without
    // the stop messages.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A page that closes its connection during a write would otherwise end the process; now the
    // write just fails.
    signal(SIGPIPE, SIG_IGN);
    // Done while there is still one thread, ahead of the fetch thread's first use of libcurl.
    curl_global_init(CURL_GLOBAL_ALL);
    // The temporary Server is destroyed at the end of this statement, so its threads and link are
    // gone before libcurl is cleaned up.
    int status = Server(*inv, id).run();
    curl_global_cleanup();
    return status;
}

}  // namespace console
