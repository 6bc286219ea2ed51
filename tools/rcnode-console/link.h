// The console's one broker connection: MQTT 5 with the daemon's RCNODE_MQTT_* settings,
// its network loop on a thread of the library's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <mosquitto.h>

struct Settings;

namespace console {

class Link {
public:
    // Called on the library's thread for every message on a subscribed topic.
    using OnMessage = std::function<void(const std::string& topic, const std::string& payload)>;

    Link();
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Connects and waits for the broker's answer. False with the reason in error (the
    // broker cannot be reached, refused the connection, or did not answer in time).
    bool open(const Settings& s, std::chrono::milliseconds timeout, std::string& error);
    // QoS 0; with wait, returns once the message has left for the broker.
    bool publish(const std::string& topic, const std::string& payload, bool wait, std::string& error);
    // Subscribes (again after every reconnect) and hands each message to on_message.
    bool subscribe(const std::string& topic, OnMessage on_message, std::string& error);
    bool connected() const;
    // Set by the library thread when the link drops or comes back.
    std::string state_text() const;
    void close();

private:
    static void on_connect(mosquitto*, void* self, int rc, int flags, const mosquitto_property* props);
    static void on_disconnect(mosquitto*, void* self, int rc, const mosquitto_property* props);
    static void on_publish(mosquitto*, void* self, int mid);
    static void on_message(mosquitto*, void* self, const mosquitto_message* m);
    static void on_log(mosquitto*, void* self, int level, const char* text);

    mosquitto* client_ = nullptr;
    std::string where_;  // host:port, for messages
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool answered_ = false;
    int connack_ = -1;
    bool connected_ = false;
    bool looping_ = false;
    int last_published_ = -1;
    std::string last_error_;  // the library's last error log line (a TLS failure says why)
    std::string topic_;
    OnMessage on_message_;
};

}  // namespace console
