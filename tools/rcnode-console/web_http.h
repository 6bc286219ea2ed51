// The dashboard's HTTP/1.1 server. One thread reads every connection's request with a
// deadline for the whole of it (a slow sender holds no thread); whole requests wait in a
// bounded queue for a small pool, commands first and with a worker of their own; each
// event stream has a thread of its own, a few per client address and a few in all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace console::web {

struct Request {
    std::string method, path, query;  // query: the raw text after '?'
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    std::string remote;  // the peer's address

    // The first header of that name (lower case), or "".
    std::string header(std::string_view name) const;
    // A query parameter, percent-decoded, or "".
    std::string param(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    void set(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

// Writes one event-stream chunk; false once the page is gone.
class StreamSink {
public:
    explicit StreamSink(int fd) : fd_(fd) {}
    bool write(std::string_view data);
    int fd() const { return fd_; }

private:
    int fd_;
};

struct HttpLimits {
    std::chrono::milliseconds request_time{5000};  // from the request's first byte to its last
    std::chrono::milliseconds idle_time{5000};  // a kept-alive connection waiting for its next request
    std::chrono::milliseconds send_time{5000};  // one write to a page that does not read
    size_t head_max = 16 * 1024;
    size_t body_max = 64 * 1024;
    size_t connections_max = 512;  // being read; a new one puts out the oldest
    size_t queue_max = 64;  // whole requests waiting for a worker
    int workers = 4;  // one of them for commands alone
    int streams_per_client = 8;
    int streams_max = 32;
};

class HttpServer {
public:
    using Handler = std::function<void(const Request&, Response&)>;
    // A stream's opening: fills res and returns nothing to refuse, or returns the body,
    // which runs on the stream's thread until it returns.
    using StreamBody = std::function<void(StreamSink&)>;
    using StreamOpen = std::function<StreamBody(const Request&, Response&)>;

    explicit HttpServer(HttpLimits limits = {}) : limits_(limits) {}
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // urgent: served before the others, also by the worker kept for them.
    void route(const std::string& method, const std::string& path, Handler h, bool urgent = false);
    void stream(const std::string& path, StreamOpen open);

    // Port 0: a free one. The port listened on, or -1 with the reason in error.
    int listen(const std::string& host, int port, std::string& error);
    // Serves until stop(); returns once every worker and stream has ended.
    void run();
    // From any thread, also before run().
    void stop();

    struct Counters {
        unsigned long long requests = 0, refused_busy = 0, timed_out = 0, streams = 0;
        int streams_open = 0;
    };
    Counters counters() const;

private:
    struct Conn {
        int fd = -1;
        std::string in;
        std::string remote;
        std::chrono::steady_clock::time_point deadline;
        bool started = false;  // a byte of the current request came
        unsigned long long order = 0;
    };
    struct Job {
        Conn conn;
        Request req;
        const Handler* handler = nullptr;
        bool close = false;
    };

    void read_loop();
    void accept_all(std::vector<Conn>& conns);
    // False when the connection is done with (handed on or closed).
    bool on_readable(Conn& c);
    bool parse(Conn& c, size_t head_end, Request& req, size_t& body_len, bool& close, int& error_status);
    void dispatch(Conn c, Request req, bool close);
    void work(bool urgent_only);
    void run_stream(Conn c, Request req, StreamOpen open);
    void give_back(Conn c);
    void refuse(Conn& c, int status, const std::string& why);
    bool send_response(int fd, const Response& res, bool close);
    void count(unsigned long long Counters::*which);

    HttpLimits limits_;
    std::map<std::pair<std::string, std::string>, std::pair<Handler, bool>> routes_;
    std::map<std::string, StreamOpen> streams_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    unsigned long long next_order_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable work_ready_, streams_done_;
    bool stopping_ = false;
    std::deque<Job> urgent_, normal_;
    std::vector<Conn> returned_;
    std::map<std::string, int> streams_open_;  // per client address
    int streams_total_ = 0;
    Counters counters_;
};

}  // namespace console::web
