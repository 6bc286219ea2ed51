// A broken broker of the test's own on a free loopback port: it takes TCP connections and
// then either never answers (Silent) or accepts the MQTT connection and hangs up at once
// (AckThenClose).
//
//   LoopbackPeer peer(LoopbackPeer::Mode::AckThenClose);
//   ASSERT_TRUE(peer.start());
//   DaemonProcess d(root.path(), peer.daemon_env());
//   ASSERT_TRUE(poll_until([&] { return peer.accepted() >= 3; }, 15s));
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

class LoopbackPeer {
public:
    enum class Mode {
        Silent,  // reads and discards, never a byte back
        AckThenClose,  // answers the first packet with an MQTT 5 CONNACK (success), then closes
    };

    explicit LoopbackPeer(Mode mode);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    // Listens and serves on a thread of its own.
    bool start();
    int port() const { return port_; }
    // Connections taken, and of them those whose first byte was an MQTT CONNECT.
    int accepted() const { return accepted_.load(); }
    int connects() const { return connects_.load(); }
    // Hangs up every connection it holds (Silent), as a broker going away would.
    void drop_all() { drop_.store(true); }
    // RCNODE_MQTT_HOST, _PORT, _USER and _PASSWORD for DaemonProcess.
    std::vector<std::string> daemon_env() const;

private:
    void serve();

    Mode mode_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> connects_{0};
    std::atomic<bool> drop_{false};
    std::thread thread_;
};
