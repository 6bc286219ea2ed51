#include "link.h"

#include <cerrno>
#include <cstring>

#include "common/config.h"

#include <mqtt_protocol.h>

namespace console {

namespace {

constexpr int kKeepAliveS = 60;

// The library's error text; a failed system call says which.
std::string reason(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    return mosquitto_strerror(rc);
}

}  // namespace

Link::Link()
{
    mosquitto_lib_init();
    // The null ID with a clean session lets the library make up an ID. The last argument comes
    // back to every callback as self.
    client_ = mosquitto_new(nullptr, true, this);
    if (client_) {
        // With MQTT 5 the connect callback gets a reason code, which is why refusals are worded by
        // mosquitto_reason_string.
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_connect_v5_callback_set(client_, on_connect);
        mosquitto_disconnect_v5_callback_set(client_, on_disconnect);
        mosquitto_publish_callback_set(client_, on_publish);
        mosquitto_message_callback_set(client_, on_message);
        mosquitto_log_callback_set(client_, on_log);
        // Retries wait 1 s at first and back off to at most 5 s.
        mosquitto_reconnect_delay_set(client_, 1, 5, true);
    }
}

Link::~Link()
{
    // The network thread must be gone before the client and this object, since its callbacks use
    // both.
    close();
    if (client_)
        mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
}

bool Link::open(const Settings& s, std::chrono::milliseconds timeout, std::string& error)
{
    where_ = s.mqtt_host + ":" + std::to_string(s.mqtt_port) + (s.mqtt_cafile.empty() ? "" : " (TLS)");
    if (!client_) {
        error = "cannot create an MQTT client";
        return false;
    }
    mosquitto_username_pw_set(client_, s.mqtt_user.empty() ? nullptr : s.mqtt_user.c_str(),
                              s.mqtt_password.empty() ? nullptr : s.mqtt_password.c_str());
    if (!s.mqtt_cafile.empty()) {
        int t = mosquitto_tls_set(client_, s.mqtt_cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (t == MOSQ_ERR_SUCCESS)
            t = mosquitto_tls_insecure_set(client_, false);
        if (t != MOSQ_ERR_SUCCESS) {
            error = "TLS set-up failed (RCNODE_MQTT_CAFILE=" + s.mqtt_cafile + "): " + reason(t);
            return false;
        }
    }
    // The console reads reports and status, far smaller than a command: the daemon's limit
    // serves, and a flood on its topics is dropped by the broker, not read whole.
    mosquitto_property* props = nullptr;
    mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, static_cast<uint32_t>(s.mqtt_max_packet));
    int rc = mosquitto_connect_bind_v5(client_, s.mqtt_host.c_str(), s.mqtt_port, kKeepAliveS, nullptr, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) {
        // The library's own error line says more than its code (which certificate check failed).
        std::lock_guard<std::mutex> lock(mutex_);
        error = "cannot reach the broker at " + where_ + ": " + (last_error_.empty() ? reason(rc) : last_error_);
        return false;
    }
    rc = mosquitto_loop_start(client_);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = "cannot start the MQTT network loop: " + reason(rc);
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    looping_ = true;
    // A TLS handshake that fails on the loop's thread ends the loop with only a log line.
    if (!changed_.wait_for(lock, timeout, [&] { return answered_ || !last_error_.empty(); })) {
        error = "no answer from the broker at " + where_ + " within " +
                std::to_string(timeout.count() / 1000.0).substr(0, 3) + " s";
        lock.unlock();
        close();
        return false;
    }
    if (!answered_) {
        error = "cannot reach the broker at " + where_ + ": " + last_error_;
        lock.unlock();
        close();
        return false;
    }
    if (connack_ != 0) {
        error = "the broker at " + where_ + " refused the connection: " + mosquitto_reason_string(connack_);
        lock.unlock();
        close();
        return false;
    }
    return true;
}

bool Link::publish(const std::string& topic, const std::string& payload, bool wait, std::string& error)
{
    int mid = 0;
    int rc =
        mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = "cannot send to " + where_ + ": " + reason(rc);
        return false;
    }
    if (!wait)
        return true;
    std::unique_lock<std::mutex> lock(mutex_);
    // At QoS 0 the library reports a message as published once it is written out, without any
    // broker receipt. That may happen before this wait starts, so the predicate tests the stored
    // ID rather than relying on the signal. A lost connection also ends the wait, hence the second
    // test.
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return last_published_ == mid || !connected_; }) ||
        last_published_ != mid) {
        error = "the message did not leave for the broker at " + where_;
        return false;
    }
    return true;
}

bool Link::subscribe(const std::string& topic, OnMessage on_message, std::string& error)
{
    {
        // Stored before the request goes out, so the handler is in place for the first message. A
        // later call replaces both topic and handler.
        std::lock_guard<std::mutex> lock(mutex_);
        topic_ = topic;
        on_message_ = std::move(on_message);
    }
    int rc = mosquitto_subscribe(client_, nullptr, topic.c_str(), 0);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = "cannot subscribe to " + topic + ": " + reason(rc);
        return false;
    }
    return true;
}

bool Link::connected() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

std::string Link::state_text() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (connected_)
        return "connected to " + where_;
    // connack_ is -1 before any answer and 0 after an accepted one, so only a refusal is positive.
    if (connack_ > 0)
        return "refused by " + where_ + ": " + mosquitto_reason_string(connack_) + "; retrying";
    return "connection to " + where_ + " lost; reconnecting";
}

// Can be called repeatedly: the first call clears looping_ under the lock and later ones return at
// once.
void Link::close()
{
    bool looping;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        looping = looping_;
        looping_ = false;
    }
    if (!looping)
        return;
    // The disconnect must come first: an unforced loop stop waits for the thread, which ends only
    // after it.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
}

// Runs after every connection attempt the broker answers. A clean session leaves no subscriptions
// behind, so the stored topic is requested again; on the first connection it is normally still
// empty.
void Link::on_connect(mosquitto* client, void* self, int rc, int, const mosquitto_property*)
{
    auto* link = static_cast<Link*>(self);
    std::string topic;
    {
        std::lock_guard<std::mutex> lock(link->mutex_);
        link->answered_ = true;
        link->connack_ = rc;
        link->connected_ = rc == 0;
        topic = link->topic_;
    }
    link->changed_.notify_all();
    if (rc == 0 && !topic.empty())
        mosquitto_subscribe(client, nullptr, topic.c_str(), 0);
}

void Link::on_disconnect(mosquitto*, void* self, int, const mosquitto_property*)
{
    auto* link = static_cast<Link*>(self);
    {
        std::lock_guard<std::mutex> lock(link->mutex_);
        // connack_ keeps its 0, so state_text() reports a lost connection and not a refusal.
        link->connected_ = false;
    }
    link->changed_.notify_all();
}

void Link::on_publish(mosquitto*, void* self, int mid)
{
    auto* link = static_cast<Link*>(self);
    {
        std::lock_guard<std::mutex> lock(link->mutex_);
        link->last_published_ = mid;
    }
    link->changed_.notify_all();
}

void Link::on_message(mosquitto*, void* self, const mosquitto_message* m)
{
    auto* link = static_cast<Link*>(self);
    OnMessage handler;
    {
        std::lock_guard<std::mutex> lock(link->mutex_);
        // Copied so that the handler runs without mutex_ and may call connected() or state_text()
        // without deadlock.
        handler = link->on_message_;
    }
    if (handler && m->topic)
        handler(m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen > 0 ? m->payloadlen : 0));
}

void Link::on_log(mosquitto*, void* self, int level, const char* text)
{
    // The level is a bit mask; only error lines are kept, because any stored text ends the wait in
    // open().
    if (!(level & MOSQ_LOG_ERR) || !text)
        return;
    auto* link = static_cast<Link*>(self);
    {
        std::lock_guard<std::mutex> lock(link->mutex_);
        link->last_error_ = text;
    }
    link->changed_.notify_all();
}

}  // namespace console
