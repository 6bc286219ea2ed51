// A real mosquitto broker on a free loopback port, with a password file and optionally a
// TLS listener, and a small libmosquitto client to drive it from a test.
//
//   Broker broker;                       // plain TCP; Broker::Options{.tls = true} for TLS
//   ASSERT_TRUE(broker.start());
//   DaemonProcess d(root.path(), broker.daemon_env());
//   TestClient app(broker);
//   ASSERT_TRUE(app.connect());
//   ASSERT_TRUE(app.subscribe("dev2app/RC010100000001"));
//   app.publish("app2dev/RC010100000001", R"({"head":...})");
//   ASSERT_TRUE(app.wait_for([](auto& m) { return !m.empty(); }, 5s));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/config.h"
#include "support/tempdir.h"

struct mosquitto;

class Broker {
public:
    struct Options {
        bool tls = false;
        bool tcp_nodelay = false;  // for measurements: no Nagle delay on what it sends
        bool log_all = true;  // false: errors and warnings only (subscriptions() then sees none)
        bool persistence = false;  // retained messages survive a stop and start
        // Users and access rules by the dynamic-security plugin (see dynsec()): the broker's
        // user exists, with a role "daemon" that grants nothing yet.
        bool dynsec = false;
        std::string extra_conf{};  // more lines for its configuration (a bridge, see support/bridge.h)
        // More users of the password file, {name, password} (an ACL's users).
        std::vector<std::pair<std::string, std::string>> users{};
    };
    static constexpr const char* kUser = "rcnode";
    static constexpr const char* kPassword = "s3cret-pw";

    Broker() : Broker(Options{}) {}
    explicit Broker(Options options);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Starts mosquitto (again, on the same port) and waits until it accepts connections.
    bool start();
    // SIGTERM, and waits for it to end.
    void stop();
    // SIGKILL, as a crash or a power cut would end it, and waits for it to end.
    void kill();
    // SIGSTOP: a broker that takes connections' bytes and answers nothing, as an
    // overloaded or half-dead one; thaw() (SIGCONT) lets it go on. stop() thaws first.
    void freeze();
    void thaw();

    int port() const { return port_; }
    bool tls() const { return options_.tls; }
    // The CA that signed the broker's certificate (TLS only).
    std::string ca_file() const { return dir_.file("ca.crt"); }
    // A CA of its own that vouches for nothing this broker shows.
    std::string other_ca_file() const { return dir_.file("other-ca.crt"); }
    std::string log_text() const { return read_file(dir_.file("mosquitto.log")); }
    // Subscriptions to the topic that the broker has taken, over every start; with a qos
    // of 0 to 2 only those it granted at that QoS.
    int subscriptions(const std::string& topic, int qos = -1) const;
    // Connections it took with this keep-alive in seconds (its log's "k60"), over every start.
    int connections_with_keepalive(int seconds) const;
    // One `mosquitto_ctrl dynsec` command as the plugin's admin (dynsec only): true on success.
    bool dynsec(const std::string& args) const;
    // RCNODE_MQTT_HOST, _PORT, _USER, _PASSWORD (and _CAFILE with TLS) for DaemonProcess.
    std::vector<std::string> daemon_env() const;

private:
    bool make_certificates();

    Options options_;
    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
    bool dynsec_user_made_ = false;
};

// In-process settings for a client of the broker's user on 127.0.0.1:port (the broker's
// own port, or that of a peer that stands in for one).
Settings broker_settings(int port);
// The same for a daemon process: RCNODE_MQTT_HOST=127.0.0.1, _PORT, _USER and _PASSWORD,
// for whatever listens on the port (a broker, a relay before one, a peer of the test's own).
std::vector<std::string> broker_env(int port);

struct Received {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
    std::chrono::steady_clock::time_point at;  // when it arrived
};

class TestClient {
public:
    // Connects with the broker's user and password (and its CA with TLS).
    explicit TestClient(const Broker& broker);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connect(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // At the QoS asked for: a message then comes at the lower of its own and this one.
    bool subscribe(const std::string& topic, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                   int qos = 0);
    // QoS 0; true when handed to the library.
    bool publish(const std::string& topic, const std::string& payload, bool retain = false);
    std::vector<Received> messages() const;
    bool wait_for(const std::function<bool(const std::vector<Received>&)>& pred,
                  std::chrono::milliseconds timeout) const;

private:
    static void on_connect(mosquitto*, void* self, int rc);
    static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void on_message(mosquitto*, void* self, const struct mosquitto_message* m);

    const Broker& broker_;
    mosquitto* client_ = nullptr;
    mutable std::mutex mutex_;
    bool connected_ = false;
    std::vector<int> subscribed_;
    std::vector<Received> messages_;
};
