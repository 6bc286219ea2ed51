/*
 * Serves HTTP/1.x with one reading thread, a pool of workers and one thread per event stream. The
 * thread in run() polls the connections and parses requests; dispatch() queues each for a worker,
 * hands it to a stream thread or refuses it, and a worker returns a kept connection through
 * returned_ and the wake-up pipe. A Conn is moved along this path, so one thread at a time owns
 * its socket. mutex_ guards the queues, the returned connections, the counters and stopping_. The
 * route tables are read without it, so they must be filled before run(), and listen() must have
 * succeeded.
 */
#include "web_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace console::web {

namespace {

using Clock = std::chrono::steady_clock;

// Changes ASCII letters alone, so the result does not depend on the locale.
std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

int hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // Setting bit 0x20 folds capitals onto small letters: 'A' (0x41) becomes 'a' (0x61) and gives
    // 10.
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// "%2F" becomes 2 * 16 + 15 = 47, which is '/'. A '%' without two hex digits after it is kept as
// it stands, as in "100%".
std::string decode(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+')
            out += ' ';
        else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else
            out += s[i];
    }
    return out;
}

const char* reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

bool blocking(int fd, bool on)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, on ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// send() may take part of the data, so the rest is offered again until none is left. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE that would end the process. A send
// timeout set on the socket also ends in false.
bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Asks for the numeric form, so no name lookup can hold up the reading thread. The result is the
// key by which streams per client are counted.
std::string peer(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char host[NI_MAXHOST] = "";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return "?";
    return host;
}

void close_fd(int fd)
{
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

}  // namespace

// The name must be given in lower case, because parse() stores names that way. Of repeated headers
// the first one counts, and a missing one looks the same as an empty one.
std::string Request::header(std::string_view name) const
{
    for (const auto& [n, v] : headers) {
        if (n == name)
            return v;
    }
    return "";
}

// Splits at '&' and '=' before decoding, so an encoded separator stays part of its value:
// "a=1%262&b=3" gives "1&2" for a. The first match wins; a name without '=' gives "", as a missing
// one does.
std::string Request::param(std::string_view name) const
{
    std::string_view q = query;
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        size_t eq = part.find('=');
        if (decode(part.substr(0, eq)) == name)
            return eq == std::string_view::npos ? "" : decode(part.substr(eq + 1));
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    }
    return "";
}

// Sends one chunk, its size in hex: "hello" goes out as "5\r\nhello\r\n". Empty data makes the
// chunk that ends the whole body, so a stream's body must not write it between events.
bool StreamSink::write(std::string_view data)
{
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return send_all(fd_, std::string(size) + std::string(data) + "\r\n");
}

HttpServer::~HttpServer()
{
    close_fd(listen_fd_);
    for (int fd : wake_) {
        if (fd >= 0)
            ::close(fd);
    }
    // Workers leave at a stop without emptying the queues, so the jobs still there own open
    // sockets.
    for (Job& j : urgent_)
        close_fd(j.conn.fd);
    for (Job& j : normal_)
        close_fd(j.conn.fd);
    for (Conn& c : returned_)
        close_fd(c.fd);
}

void HttpServer::route(const std::string& method, const std::string& path, Handler h, bool urgent)
{
    // A second call for the same method and path replaces the first. Queued jobs point at the
    // handler stored here, so an entry must not be replaced while the server runs.
    routes_[{method, path}] = {std::move(h), urgent};
}

void HttpServer::stream(const std::string& path, StreamOpen open) { streams_[path] = std::move(open); }

// Takes the first address that can be bound and returns the port really in use, so port 0 lets the
// system pick one. On failure it returns -1 and fills error.
int HttpServer::listen(const std::string& host, int port, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = "cannot listen on " + host + ":" + service + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    int saved = 0;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
            // Kept before close(), which may change errno.
            saved = errno;
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        error = "cannot listen on " + host + ":" + service + ": " + std::strerror(saved ? saved : errno);
        return -1;
    }
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int bound = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot make the server's wake-up pipe: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Stored last, so the failures above close fd themselves and leave the member untouched.
    listen_fd_ = fd;
    return bound;
}

// The flag is set under the mutex so that a worker between its check and its wait cannot miss the
// notice. The byte in the pipe ends the reading thread's poll() at once.
void HttpServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    if (wake_[1] >= 0) {
        const char b = 's';
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    }
}

HttpServer::Counters HttpServer::counters() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    Counters c = counters_;
    c.streams_open = streams_total_;
    return c;
}

// Takes the mutex itself, so code that already holds it, as in dispatch(), must raise the counter
// directly.
void HttpServer::count(unsigned long long Counters::*which)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++(counters_.*which);
}

void HttpServer::run()
{
    std::vector<std::thread> workers;
    // At least two workers: number 0 takes urgent jobs alone, so one more is needed for the normal
    // ones.
    for (int i = 0; i < std::max(2, limits_.workers); ++i)
        workers.emplace_back([this, i] { work(i == 0); });
    read_loop();
    work_ready_.notify_all();
    for (std::thread& t : workers)
        t.join();
    std::unique_lock<std::mutex> lock(mutex_);
    // Stream threads are detached and still use this object, so returning before the last has
    // finished would let it be destroyed under them. A stream's body has to end by itself; for
    // event streams Hub::stop() brings that about.
    streams_done_.wait(lock, [&] { return streams_total_ == 0; });
}

void HttpServer::read_loop()
{
    std::vector<Conn> conns;
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                break;
            for (Conn& c : returned_)
                conns.push_back(std::move(c));
            returned_.clear();
        }
        const auto now = Clock::now();
        // A connection past its time is put out: a whole request comes in time or not at all.
        for (auto it = conns.begin(); it != conns.end();) {
            if (it->deadline <= now) {
                // A connection that has sent part of a request is told why it ends. One that has
                // sent nothing is closed without an answer.
                if (it->started) {
                    refuse(*it, 408, "the request did not come whole in time");
                    count(&Counters::timed_out);
                } else
                    close_fd(it->fd);
                it = conns.erase(it);
            } else
                ++it;
        }
        // Sleeps until the nearest deadline, but for about a second at most.
        auto next = now + std::chrono::seconds(1);
        for (const Conn& c : conns)
            next = std::min(next, c.deadline);
        fds.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        for (const Conn& c : conns)
            fds.push_back({c.fd, POLLIN, 0});
        // The cast to milliseconds cuts off the fraction, so 0.4 ms left would become 0 and the
        // loop would spin until the deadline; the added 1 prevents that.
        const int wait_ms = static_cast<int>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1));
        int n = poll(fds.data(), fds.size(), wait_ms);
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        if (fds[0].revents) {
            char buf[64];
            // The pipe is non-blocking, so this reads until it is empty and stops. Bytes left in
            // it would make the next poll() return at once.
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
        // Readable connections first: the indices match the poll set.
        std::vector<Conn> kept;
        kept.reserve(conns.size());
        for (size_t i = 0; i < conns.size(); ++i) {
            // Entries 0 and 1 of the poll set are the pipe and the listening socket, so connection
            // i is entry i + 2. on_readable() returns false when the socket was closed or handed
            // on, and the connection then leaves the list.
            if (fds[i + 2].revents == 0 || on_readable(conns[i]))
                kept.push_back(std::move(conns[i]));
        }
        conns = std::move(kept);
        // New connections come after the loop above: accept_all() adds to and erases from conns,
        // which would shift the indices.
        if (fds[1].revents)
            accept_all(conns);
    }
    for (Conn& c : conns)
        close_fd(c.fd);
    std::lock_guard<std::mutex> lock(mutex_);
    // Connections given back since the last pass are still here. give_back() checks stopping_
    // under this same mutex, so after a stop no more are added.
    for (Conn& c : returned_)
        close_fd(c.fd);
    returned_.clear();
}

void HttpServer::accept_all(std::vector<Conn>& conns)
{
    for (;;) {
        // Loops until the non-blocking accept fails, which takes in all that are waiting in one
        // pass.
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        // At the limit the oldest waiting connection makes room: a flood of idle ones
        // cannot keep a new request out.
        if (conns.size() >= limits_.connections_max) {
            auto oldest = std::min_element(conns.begin(), conns.end(),
                                           [](const Conn& a, const Conn& b) { return a.order < b.order; });
            close_fd(oldest->fd);
            conns.erase(oldest);
        }
        Conn c;
        c.fd = fd;
        c.remote = peer(fd);
        c.deadline = Clock::now() + limits_.request_time;
        c.order = ++next_order_;
        conns.push_back(std::move(c));
    }
}

// Takes what has arrived and returns true while the request is incomplete. False means that c no
// longer has a socket for the caller: it was closed, refused or moved into dispatch().
bool HttpServer::on_readable(Conn& c)
{
    char buf[8192];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (n <= 0) {
        close_fd(c.fd);
        return false;
    }
    // The first bytes start the clock for the whole request. Later ones do not extend it, so a
    // client that sends a byte now and then still runs out of time.
    if (!c.started) {
        c.started = true;
        c.deadline = Clock::now() + limits_.request_time;
    }
    c.in.append(buf, static_cast<size_t>(n));
    const size_t head_end = c.in.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        if (c.in.size() > limits_.head_max) {
            refuse(c, 431, "the request's head is too large");
            return false;
        }
        return true;
    }
    Request req;
    size_t body_len = 0;
    bool close = false;
    int status = 0;
    if (!parse(c, head_end, req, body_len, close, status)) {
        refuse(c, status, "not a request this server takes");
        return false;
    }
    const size_t start = head_end + 4;
    // The head is parsed again on each read until the body is complete. With head_end 120 and a
    // body of 10 bytes, the body starts at 124 and 134 bytes are needed.
    if (c.in.size() < start + body_len)
        return true;
    req.body = c.in.substr(start, body_len);
    c.in.erase(0, start + body_len);
    req.remote = c.remote;
    dispatch(std::move(c), std::move(req), close);
    return false;
}

// Fills req and body_len from the head and returns false with the status to refuse with. The views
// here point into c.in, which must not change while they are in use.
bool HttpServer::parse(Conn& c, size_t head_end, Request& req, size_t& body_len, bool& close, int& status)
{
    // The default for each false below; two cases set a more exact status first.
    status = 400;
    std::string_view head(c.in.data(), head_end);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // The first and last space bound the target: "GET /x HTTP/1.1" gives "GET", "/x" and
    // "HTTP/1.1". A line with a single space makes both positions equal and is refused.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1)
        return false;
    req.method = std::string(line.substr(0, sp1));
    std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return false;
    if (target.empty() || target[0] != '/')
        return false;
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    close = version == "HTTP/1.0";
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        size_t colon = h.find(':');
        // A line that starts with a blank would continue the header before it, a form that is
        // refused here. The limit of 100 headers bounds the work of the linear searches in
        // header().
        if (colon == std::string_view::npos || colon == 0 || h[0] == ' ' || h[0] == '\t' || req.headers.size() >= 100)
            return false;
        std::string_view v = h.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
            v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
            v.remove_suffix(1);
        req.headers.emplace_back(lower(std::string(h.substr(0, colon))), std::string(v));
    }
    const std::string connection = lower(req.header("connection"));
    if (connection == "close")
        close = true;
    // A body's length is taken from Content-Length alone. A chunked body would otherwise be read
    // as the start of the next request.
    if (!req.header("transfer-encoding").empty()) {
        status = 411;
        return false;
    }
    const std::string length = req.header("content-length");
    body_len = 0;
    if (!length.empty()) {
        // Digits alone rule out signs and blanks, and nine of them reach at most 999999999, so
        // stoul() can neither throw nor overflow.
        if (length.size() > 9 || !std::all_of(length.begin(), length.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            return false;
        body_len = std::stoul(length);
        if (body_len > limits_.body_max) {
            status = 413;
            return false;
        }
    }
    return true;
}

void HttpServer::dispatch(Conn c, Request req, bool close)
{
    count(&Counters::requests);
    if (req.method == "GET") {
        auto s = streams_.find(req.path);
        if (s != streams_.end()) {
            {
                // The limits are checked and the place is taken before the thread starts, so run()
                // cannot see a total of 0 while a stream is about to begin. run_stream() gives the
                // place back.
                std::lock_guard<std::mutex> lock(mutex_);
                int& mine = streams_open_[req.remote];
                if (!stopping_ && mine < limits_.streams_per_client && streams_total_ < limits_.streams_max) {
                    ++mine;
                    ++streams_total_;
                    ++counters_.streams;
                    std::thread([this, c = std::move(c), req = std::move(req), open = s->second]() mutable {
                        run_stream(std::move(c), std::move(req), std::move(open));
                    }).detach();
                    return;
                }
                ++counters_.refused_busy;
            }
            refuse(c, 503, "too many pages are open");
            return;
        }
    }
    auto r = routes_.find({req.method, req.path});
    if (r == routes_.end()) {
        // A path known under another method gives 405: POST to "/style.css", registered for GET,
        // is one. A path in no route gives 404.
        const bool known = std::any_of(routes_.begin(), routes_.end(), [&](const auto& e) { return e.first.second == req.path; });
        refuse(c, known ? 405 : 404, known ? "not a method of this address" : "no such page");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::deque<Job>& q = r->second.second ? urgent_ : normal_;
        // One limit covers both queues together. A refusal is sent after the lock is released, so
        // the socket write does not hold up the workers.
        if (!stopping_ && urgent_.size() + normal_.size() < limits_.queue_max) {
            q.push_back(Job{std::move(c), std::move(req), &r->second.first, close});
            // All: the worker kept for commands would take a notice of any other job and leave it.
            work_ready_.notify_all();
            return;
        }
        ++counters_.refused_busy;
    }
    refuse(c, 503, "the dashboard is busy; try again");
}

void HttpServer::work(bool urgent_only)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [&] { return stopping_ || !urgent_.empty() || (!urgent_only && !normal_.empty()); });
        // Looked at before the queues, so a stop leaves the waiting jobs unserved; the destructor
        // closes their sockets.
        if (stopping_)
            return;
        // Urgent jobs go first on each worker. For the one that takes nothing else, the wait above
        // ensures that urgent_ is not empty here.
        std::deque<Job>& q = !urgent_.empty() ? urgent_ : normal_;
        Job job = std::move(q.front());
        q.pop_front();
        // Handlers run without the lock, so several may run at the same time and must guard what
        // they share.
        lock.unlock();
        Response res;
        (*job.handler)(job.req, res);
        // The reading thread needs the socket non-blocking, but here a full buffer should wait, up
        // to the send timeout, and not fail at once.
        blocking(job.conn.fd, true);
        const bool ok = send_response(job.conn.fd, res, job.close);
        if (ok && !job.close)
            give_back(std::move(job.conn));
        else
            close_fd(job.conn.fd);
        lock.lock();
    }
}

void HttpServer::run_stream(Conn c, Request req, StreamOpen open)
{
    blocking(c.fd, true);
    // Milliseconds are split into seconds and microseconds: 2500 gives 2 s and 500000 µs. The
    // timeout frees the thread from a page that has stopped reading.
    timeval tv{static_cast<time_t>(limits_.send_time.count() / 1000),
               static_cast<suseconds_t>(limits_.send_time.count() % 1000 * 1000)};
    setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Response res;
    StreamBody body = open(req, res);
    // An empty body means that the opener declined and that res holds the answer to send.
    if (!body) {
        send_response(c.fd, res, true);
    } else {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                           "Transfer-Encoding: chunked\r\nConnection: close\r\n";
        for (const auto& [n, v] : res.headers)
            head += n + ": " + v + "\r\n";
        head += "\r\n";
        if (send_all(c.fd, head)) {
            StreamSink sink(c.fd);
            body(sink);
            sink.write("");  // the last chunk
        }
    }
    close_fd(c.fd);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--streams_open_[req.remote] == 0)
        streams_open_.erase(req.remote);
    --streams_total_;
    // Notified with the mutex still held: run() cannot go on, and the server cannot be destroyed,
    // until this thread has finished with both.
    streams_done_.notify_all();
}

// Makes the socket non-blocking again before the reading thread gets it, since one recv() that
// waited there would hold up all the other connections.
void HttpServer::give_back(Conn c)
{
    blocking(c.fd, false);
    c.started = !c.in.empty();
    c.deadline = Clock::now() + (c.started ? limits_.request_time : limits_.idle_time);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // After a stop the reading thread may have made its last pass, so the socket is closed
        // here instead of being left in the list.
        if (stopping_) {
            close_fd(c.fd);
            return;
        }
        returned_.push_back(std::move(c));
    }
    // Without this byte the reading thread would notice the connection only when its current
    // poll() ends.
    const char b = 'r';
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
}

// A refusal of the reading thread: one small write that a fresh socket's buffer takes whole.
void HttpServer::refuse(Conn& c, int status, const std::string& why)
{
    Response res;
    res.status = status;
    // The text goes into the JSON as it is, so why must hold no quotes, backslashes or control
    // characters.
    res.body = "{\"error\":\"" + why + "\"}";
    send_response(c.fd, res, true);
    close_fd(c.fd);
    // Marks the socket as gone, so a later close_fd() on this Conn does nothing and cannot hit a
    // new socket with the same number.
    c.fd = -1;
}

// Content-Length tells the client where the body ends, which is what lets the connection carry
// another request. Returns false when not everything could be sent; work() then closes the
// connection instead of giving it back.
bool HttpServer::send_response(int fd, const Response& res, bool close)
{
    timeval tv{static_cast<time_t>(limits_.send_time.count() / 1000),
               static_cast<suseconds_t>(limits_.send_time.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
    out += "Content-Type: " + res.type + "\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\n";
    for (const auto& [n, v] : res.headers)
        out += n + ": " + v + "\r\n";
    out += close ? "Connection: close\r\n" : "Keep-Alive: timeout=" + std::to_string(limits_.idle_time.count() / 1000) + "\r\n";
    out += "\r\n";
    out += res.body;
    return send_all(fd, out);
}

}  // namespace console::web
