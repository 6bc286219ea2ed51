/*
 * Runs a cpp-httplib server on a thread of its own and lets the test's handler decide each answer.
 * The constructor registers one callback for five HTTP methods, binds a free port, starts the
 * thread and waits for the loop. The callback records the request, calls the handler and turns its
 * result into a stall, a chunked stream or a plain body. The destructor raises a flag that ends
 * stalls and streams, since the thread cannot be joined while they last.
 */
#include "support/http_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/poll.h"

struct HttpServer::Impl {
    Handler handler;
    httplib::Server server;
    std::thread thread;
    // Guards stopping and requests. The handler runs without it on httplib's worker threads, so a
    // handler with state of its own needs its own locking.
    std::mutex mutex;
    std::condition_variable stopping_cv;
    bool stopping = false;
    std::vector<HttpRequest> requests;

    void answer(const httplib::Request& in, httplib::Response& out);
};

namespace {

// The unsigned char parameter matters: a negative char passed to tolower is undefined behaviour.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

void HttpServer::Impl::answer(const httplib::Request& in, httplib::Response& out)
{
    HttpRequest req;
    req.method = in.method;
    req.target = in.target;
    // Several headers of one name collapse into one entry, and the last one visited wins.
    for (const auto& [name, value] : in.headers)
        req.headers[lower(name)] = value;
    req.body = in.body;
    {
        // Recorded before the handler runs, so a stalled request shows in requests() too. The lock
        // ends first, which lets the handler itself call requests().
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(req);
    }
    HttpResponse res = handler(req);
    if (res.stall) {
        std::unique_lock<std::mutex> lock(mutex);
        stopping_cv.wait(lock, [this] { return stopping; });
        return;
    }
    out.status = res.status;
    for (const auto& [name, value] : res.headers)
        out.set_header(name, value);
    if (res.stream) {
        // httplib calls this provider after answer() has returned, so it holds its own copy of the
        // stream function. Each call sends one chunk, and the flag is checked first so that an
        // endless stream stops.
        out.set_chunked_content_provider("application/json",
                                         [this, next = res.stream](size_t, httplib::DataSink& sink) {
                                             {
                                                 std::lock_guard<std::mutex> lock(mutex);
                                                 if (stopping) {
                                                     sink.done();
                                                     return true;
                                                 }
                                             }
                                             const std::string chunk = next();
                                             if (chunk.empty())
                                                 sink.done();
                                             // An empty chunk ends the body normally; a failed
                                             // write returns false, which makes httplib give up
                                             // the response.
                                             return chunk.empty() || sink.write(chunk.data(), chunk.size());
                                         });
        return;
    }
    out.body = std::move(res.body);
}

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>())
{
    impl_->handler = std::move(handler);
    impl_->server.set_keep_alive_max_count(1);
    // Daemons the test starts must not hold the listening socket open.
    impl_->server.set_socket_options([](int sock) {
        int one = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    auto answer = [this](const httplib::Request& in, httplib::Response& out) { impl_->answer(in, out); };
    const char* any = ".*";
    impl_->server.Get(any, answer).Post(any, answer).Put(any, answer).Delete(any, answer).Patch(any, answer);
    // Bound before the thread starts, so the port is known to the caller and a failure throws with
    // no thread to join.
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("HttpServer: cannot listen on 127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // stop() before the loop runs would be lost.
    poll_until([&] { return impl_->server.is_running(); }, std::chrono::seconds(10), std::chrono::milliseconds(1));
}

HttpServer::~HttpServer()
{
    {
        // Changed under the mutex so that a stalled answer cannot miss the notification between
        // testing the flag and going to sleep.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stopping_cv.notify_all();
    impl_->server.stop();
    impl_->thread.join();
}

std::string HttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequest> HttpServer::requests() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}
