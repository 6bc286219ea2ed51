// A TCP relay on a free loopback port in front of another one (a broker), whose
// connections the test can cut: the broker then sees its client's socket close, as when
// a link drops, while the client can connect again through the relay.
//
//   TcpRelay relay(broker.port());
//   ASSERT_TRUE(relay.start());
//   DaemonProcess d(root.path(), relay.daemon_env());   // the daemon dials the relay
//   relay.cut();                                        // both sides closed at once
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TcpRelay {
public:
    explicit TcpRelay(int target_port);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    bool start();
    int port() const { return port_; }
    // Connections relayed so far.
    int accepted() const { return accepted_.load(); }
    // Closes every connection it relays now; new ones are relayed again.
    void cut() { cut_.fetch_add(1); }
    // Closed: new connections are taken and closed at once, as by a link that is down.
    void set_open(bool open) { open_.store(open); }
    // The broker's RCNODE_MQTT_* settings with this relay's port.
    std::vector<std::string> daemon_env() const;

private:
    void serve();

    int target_port_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> cut_{0};
    std::atomic<bool> open_{true};
    std::thread thread_;
};
