/*
 * Relays bytes between clients of a loopback port and a target port, pairing each accepted client
 * with its own socket to the target. start() opens the listener and runs serve() on a background
 * thread, which alone holds the pairs. The test steers that thread through atomics it reads as it
 * loops, while the destructor wakes it through a pipe and joins it.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/broker.h"

namespace {

// A connected loopback socket that the caller must close, or -1 with nothing left open.
int dial(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        s = -1;
    }
    return s;
}

}  // namespace

TcpRelay::TcpRelay(int target_port) : target_port_(target_port) {}

TcpRelay::~TcpRelay()
{
    // Joinable only after a successful start(). The byte wakes poll, and the join comes before the
    // closes because serve() still uses these descriptors.
    if (thread_.joinable()) {
        [[maybe_unused]] ssize_t n = write(wake_[1], "x", 1);
        thread_.join();
    }
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
}

bool TcpRelay::start()
{
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
    // back. On failure, descriptors already opened stay in the members for the destructor to
    // close.
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0)
        return false;
    // Set before the thread starts; until then port() and daemon_env() work with 0.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
    return true;
}

std::vector<std::string> TcpRelay::daemon_env() const { return broker_env(port_); }

void TcpRelay::serve()
{
    struct Pair {
        int client, server;
    };
    std::vector<Pair> pairs;
    int cuts_seen = cut_.load();
    auto close_all = [&] {
        for (const Pair& p : pairs) {
            close(p.client);
            close(p.server);
        }
        pairs.clear();
    };
    for (;;) {
        // Comparing counts needs no reset: a move from 2 to 4 between rounds closes the pairs
        // once. The 20 ms poll timeout lets an idle loop notice a cut.
        if (const int cuts = cut_.load(); cuts != cuts_seen) {
            cuts_seen = cuts;
            close_all();
        }
        // Slot 0 is the wake pipe and slot 1 the listener; pair i has its client at 2 + 2i and its
        // server at 3 + 2i.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const Pair& p : pairs) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.server, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                // Only new connections look at open_; pairs already relayed carry on. A client
                // whose target cannot be dialled is closed and not counted.
                const int s = open_.load() ? dial(target_port_) : -1;
                if (s < 0) {
                    close(c);
                } else {
                    pairs.push_back({c, s});
                    accepted_.fetch_add(1);
                }
            }
        }
        // Each direction in turn; a pair whose side ended is closed whole.
        std::vector<Pair> kept;
        for (size_t i = 0; i < pairs.size(); ++i) {
            const Pair& p = pairs[i];
            bool alive = true;
            // A pair accepted in this round has no poll slot yet. With one older pair fds.size()
            // is 4, so the new pair's index 4 fails the bound and it is kept unread until the next
            // round.
            for (int side = 0; side < 2 && alive && 2 + 2 * i + side < fds.size(); ++side) {
                if (!fds[2 + 2 * i + side].revents)
                    continue;
                const int from = side == 0 ? p.client : p.server;
                const int to = side == 0 ? p.server : p.client;
                char buf[16384];
                const ssize_t n = read(from, buf, sizeof buf);
                // End of stream, a read error or a short write each end the pair.
                alive = n > 0 && write(to, buf, static_cast<size_t>(n)) == n;
            }
            if (alive) {
                kept.push_back(p);
            } else {
                close(p.client);
                close(p.server);
            }
        }
        pairs = kept;
    }
    close_all();
}
