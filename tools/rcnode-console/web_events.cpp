// The event stream: what every open page is told, and the stream of one page.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "web_server.h"

namespace console::web {

namespace {
constexpr long long kHistoryMs = 10 * 60 * 1000;  // the plots show the last 10 minutes
constexpr size_t kHistoryMax = 1000;  // reports come every 3 s: 200 in 10 minutes
constexpr size_t kQueueMax = 512;  // a page this far behind is dropped
}  // namespace

// The descriptor is non-blocking, so the read in take() returns at once when no wake-up is
// pending.
Hub::Stream::Stream() : wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Hub::Stream::~Stream()
{
    if (wake >= 0)
        ::close(wake);
}

// The caller must hold mutex_, as publish() and stop() do, because this walks streams_. Each write
// adds 1 to a stream's counter, so several wake-ups before one read merge into one.
void Hub::wake_all()
{
    const uint64_t one = 1;
    for (auto& s : streams_)
        [[maybe_unused]] ssize_t n = ::write(s->wake, &one, sizeof one);
}

// Returns null when the limit is reached, the hub is stopping or the eventfd could not be made;
// events() answers all three with a 503.
std::shared_ptr<Hub::Stream> Hub::open(const std::string& hello)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<int>(streams_.size()) >= kStreamsMax || stopping_)
        return nullptr;
    auto s = std::make_shared<Stream>();
    if (s->wake < 0)
        return nullptr;
    s->queue.push_back(event("hello", hello));
    for (const auto& [name, data] : last_)
        s->queue.push_back(event(name, data));
    for (const auto& h : history_)
        s->queue.push_back(event("telemetry", h.second));
    // Joined under the same lock that covered the copying above, so an event published meanwhile
    // is neither missed nor queued twice.
    streams_.push_back(s);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s->wake, &one, sizeof one);  // what it gets first
    return s;
}

void Hub::close(const std::shared_ptr<Stream>& s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.remove(s);
}

// Changes what a page opened later gets first, and sends nothing to the pages already open.
void Hub::keep(const std::string& name, const std::string& later)
{
    std::lock_guard<std::mutex> lock(mutex_);
    last_.erase(std::remove_if(last_.begin(), last_.end(), [&](auto& e) { return e.first == name; }), last_.end());
    last_.emplace_back(name, later);
}

// Telemetry goes to the timed history; any other name keeps just its newest value in last_. With
// later given, open pages get data while pages opened afterwards get *later.
void Hub::publish(const std::string& name, const std::string& data, const std::string* later)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (name == "telemetry") {
            const long long now = unix_ms();
            history_.emplace_back(now, data);
            while (!history_.empty() && (history_.size() > kHistoryMax || history_.front().first < now - kHistoryMs))
                history_.pop_front();
        } else {
            last_.erase(std::remove_if(last_.begin(), last_.end(), [&](auto& e) { return e.first == name; }),
                        last_.end());
            last_.emplace_back(name, later ? *later : data);
        }
        const std::string e = event(name, data);
        for (auto& s : streams_) {
            // Marking is all that happens here: take() then returns false and the stream's own
            // thread closes it, so streams_ does not change during this walk.
            if (s->queue.size() >= kQueueMax)
                s->dropped = true;
            else
                s->queue.push_back(e);
        }
        wake_all();
    }
}

bool Hub::take(const std::shared_ptr<Stream>& s, std::string& out)
{
    // The wake-up is cleared before the queue is read. The other way round, an event queued
    // between the two steps would lose its wake-up and wait for the next one.
    uint64_t n = 0;
    [[maybe_unused]] ssize_t r = ::read(s->wake, &n, sizeof n);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || s->dropped)
        return false;
    out.clear();
    for (const std::string& e : s->queue)
        out += e;
    s->queue.clear();
    return true;
}

void Hub::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_all();
}

// A blank line ends an event, so data has to be a single line: "hello" with "{}" gives "event:
// hello\ndata: {}\n\n".
std::string Hub::event(const std::string& name, const std::string& data)
{
    return "event: " + name + "\ndata: " + data + "\n\n";
}

HttpServer::StreamBody Server::events(const Request& req, Response& res)
{
    if (!gate_.allowed(req, res))
        return nullptr;
    Machine* m = machine_for(req, res);
    if (!m)
        return nullptr;
    link_state();
    machine_state();
    std::shared_ptr<Hub::Stream> stream = m->hub.open(hello(*m));
    if (!stream) {
        deny(res, 503, "too many pages are open");
        return nullptr;
    }
    // The body shares ownership of the stream, so the eventfd stays open for poll() as long as
    // this loop runs.
    return [m, stream](StreamSink& sink) {
        // Woken by an event or by the page going: a page that left frees its place at once.
        for (;;) {
            pollfd fds[] = {{stream->wake, POLLIN, 0}, {sink.fd(), POLLIN | POLLRDHUP, 0}};
            const int n = poll(fds, 2, 10000);
            if (n < 0 && errno != EINTR)
                break;
            if (fds[1].revents)
                break;  // a page sends nothing on its stream: closed, or not a page
            std::string out;
            if (!m->hub.take(stream, out))
                break;
            // A comment keeps the connection known to be alive.
            if (n == 0)
                out = ": keep-alive\n\n";
            if (!out.empty() && !sink.write(out))
                break;
        }
        m->hub.close(stream);
    };
}

}  // namespace console::web
