/*
 * Serves all connections from one thread, which polls a wake pipe, the listening socket and the
 * accepted clients. start() sets up the descriptors and launches serve(); the destructor writes a
 * byte to the pipe to end it. The test's thread reaches the running loop only through that pipe
 * and the atomic counters and drop flag, so the client map needs no lock.
 */
#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "support/broker.h"

LoopbackPeer::LoopbackPeer(Mode mode) : mode_(mode) {}

LoopbackPeer::~LoopbackPeer()
{
    // Not joinable when start() failed or was not called; then only descriptors are left to close.
    // The join comes before the closing because serve() still uses them.
    if (thread_.joinable()) {
        const char stop = 1;
        (void)!::write(wake_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd >= 0)
            ::close(fd);
}

bool LoopbackPeer::start()
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
        return false;
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // sin_port stays 0, so the kernel picks a free port, which getsockname() reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 128) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
    return true;
}

std::vector<std::string> LoopbackPeer::daemon_env() const { return broker_env(port_); }

void LoopbackPeer::serve()
{
    // CONNACK of MQTT 5: no session present, reason 0 (success), no properties.
    static constexpr unsigned char kConnack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
    std::map<int, bool> clients;  // fd -> first byte seen
    for (;;) {
        // The exchange takes and clears the request in one step. drop_all() does not wake poll(),
        // so the 20 ms timeout bounds the delay.
        if (drop_.exchange(false)) {
            for (const auto& c : clients)
                ::close(c.first);
            clients.clear();
        }
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const auto& c : clients)
            fds.push_back({c.first, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 20) < 0)
            continue;
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                clients[fd] = false;
                accepted_.fetch_add(1);
            }
        }
        // Clients start at index 2. The list was built before the accept above, so a new client is
        // first read in the next round.
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            const int fd = fds[i].fd;
            unsigned char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fd);
                clients.erase(fd);
                continue;
            }
            if (!clients[fd]) {
                clients[fd] = true;
                // 0x10 is the first byte of an MQTT CONNECT: packet type 1 in the high four bits,
                // flags 0.
                if (buf[0] == 0x10)
                    connects_.fetch_add(1);
                if (mode_ == Mode::AckThenClose) {
                    (void)!::write(fd, kConnack, sizeof kConnack);
                    ::close(fd);
                    clients.erase(fd);
                }
            }
        }
    }
    for (const auto& c : clients)
        ::close(c.first);
}
