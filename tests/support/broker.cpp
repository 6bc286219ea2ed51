/*
 * Runs a real mosquitto broker as a child process and drives it with a libmosquitto client. The
 * Broker constructor does all the file work in its temporary directory (accounts, certificates,
 * configuration) and notes in ready_ whether that succeeded; start() then only spawns the program
 * and waits for the port. Questions about subscriptions and connections are answered by searching
 * the broker's log. In TestClient the library's loop thread runs the callbacks, which store what
 * arrives under mutex_, while the test's thread polls that state until a deadline.
 */
#include "support/broker.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/count.h"
#include "support/daemon.h"
#include "support/poll.h"
#include "support/spawn.h"

namespace {

using namespace std::chrono_literals;

constexpr int kTestKeepAliveS = 45;

// A listener that is not up yet refuses a loopback connection at once, so this can be polled. The
// probe sends no MQTT and closes straight away.
bool port_accepts(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// The command goes through the shell, and only exit status 0 counts as success. Callers put paths
// and passwords in single quotes, so these must not contain one.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

constexpr const char* kDynsecAdmin = "dynsec-admin";
constexpr const char* kDynsecAdminPassword = "admin-pw";

// One library init for every client of the test process.
void lib_init()
{
    // A function-local static is initialised once, even when several threads arrive together;
    // later calls do nothing.
    static const bool done = [] { return mosquitto_lib_init() == MOSQ_ERR_SUCCESS; }();
    (void)done;
}

}  // namespace

// The port is picked once here, so each later start() listens on the same one. A failed step does
// not throw: it leaves ready_ false, and start() then refuses to run.
Broker::Broker(Options options) : options_(options), port_(DaemonProcess::closed_port())
{
    const std::string passwd = dir_.file("passwd");
    // -c creates the password file anew and the single > starts setup.log; the steps after this
    // one append to that log.
    ready_ = run("mosquitto_passwd -c -b '" + passwd + "' " + kUser + " '" + kPassword + "' >'" +
                 dir_.file("setup.log") + "' 2>&1");
    // No -c here: it would replace the file and lose the broker's own user.
    for (const auto& [user, password] : options_.users) {
        ready_ = ready_ && run("mosquitto_passwd -b '" + passwd + "' '" + user + "' '" + password + "' >>'" +
                               dir_.file("setup.log") + "' 2>&1");
    }
    if (ready_ && options_.tls)
        ready_ = make_certificates();
    std::string auth = "password_file " + passwd + "\n";
    if (ready_ && options_.dynsec) {
        const std::string json = dir_.file("dynsec.json");
        ready_ = run("mosquitto_ctrl dynsec init '" + json + "' " + kDynsecAdmin + " '" + kDynsecAdminPassword +
                     "' >>'" + dir_.file("setup.log") + "' 2>&1");
        // Replaces the password_file line, so the accounts come from the plugin's JSON file
        // instead.
        auth = std::string("plugin ") + RCNODE_DYNSEC_PLUGIN + "\nplugin_opt_config_file " + json + "\n";
    }
    // The location is the broker's own directory, which outlives a stop() and start(), so the
    // saved state is found again.
    const std::string persistence =
        options_.persistence ? "persistence true\npersistence_location " + dir_.path() + "/\n" : "persistence false\n";
    // connections_with_keepalive() needs log_all as well: the lines it searches for are neither
    // errors nor warnings.
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n" + "allow_anonymous false\n" + auth +
                       persistence + "log_dest file " + dir_.file("mosquitto.log") + "\n" +
                       (options_.log_all ? "log_type all\n" : "log_type error\nlog_type warning\n");
    if (options_.tcp_nodelay)
        conf += "set_tcp_nodelay true\n";
    // As root mosquitto drops to its own user, which cannot read the private password file.
    if (geteuid() == 0)
        conf += "user root\n";
    if (options_.tls)
        conf += "cafile " + dir_.file("ca.crt") + "\ncertfile " + dir_.file("server.crt") + "\nkeyfile " +
                dir_.file("server.key") + "\n";
    // Added last, so that a "connection" line in it opens a bridge section only after the
    // listener's own settings are complete.
    conf += options_.extra_conf;
    dir_.write("mosquitto.conf", conf);
}

// Makes the CA, an unrelated second CA, the server's key with its request, and last the
// certificate signed by the first CA. The order matters, as the last command reads files from the
// earlier ones; the first failure ends the chain.
bool Broker::make_certificates()
{
    // Only the directory is quoted, and the shell joins the rest to it: '/tmp/x'/ followed by
    // ca.key is the one word /tmp/x/ca.key.
    const std::string d = "'" + dir_.path() + "'/";
    const std::string quiet = " >>" + d + "setup.log 2>&1";
    // -nodes leaves the keys unencrypted, so the broker can load its key without asking for a
    // passphrase.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    dir_.write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    return run("openssl req -x509" + key + " -keyout " + d + "ca.key -out " + d +
               "ca.crt -days 2 -subj /CN=rcnode-test-ca" + quiet) &&
           run("openssl req -x509" + key + " -keyout " + d + "other-ca.key -out " + d +
               "other-ca.crt -days 2 -subj /CN=rcnode-other-ca" + quiet) &&
           run("openssl req" + key + " -keyout " + d + "server.key -out " + d + "server.csr -subj /CN=localhost" +
               quiet) &&
           run("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.crt -CAkey " + d +
               "ca.key -CAcreateserial -days 2 -extfile " + d + "server.ext -out " + d + "server.crt" + quiet);
}

Broker::~Broker() { stop(); }

bool Broker::start()
{
    if (!ready_)
        return false;
    // A broker already started is left as it is.
    if (pid_ > 0)
        return true;
    const std::string conf = dir_.file("mosquitto.conf");
    const std::vector<std::string> argv{"mosquitto", "-c", conf};
    SpawnFiles files{dir_.file("stdout"), dir_.file("stderr")};
    files.append = true;
    int err = 0;
    pid_ = spawn_program("mosquitto", argv, nullptr, files, &err);
    // Debian installs the broker in /usr/sbin, which a normal user's PATH leaves out.
    if (err == ENOENT)
        pid_ = spawn_program("/usr/sbin/mosquitto", argv, nullptr, files, &err);
    if (pid_ < 0)
        return false;
    // Polling also ends when the process exits, for example over a bad configuration line, instead
    // of using up the 5 s. The second port check tells the two endings apart.
    if (!poll_until([&] { return port_accepts(port_) || waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s) ||
        !port_accepts(port_))
        return false;
    // These commands need a running broker, so they cannot be part of the constructor. They are
    // done once: the plugin keeps the user and the role in its JSON file over a restart. The
    // client and the role must exist before addClientRole joins them.
    if (options_.dynsec && !dynsec_user_made_) {
        dynsec_user_made_ = dynsec(std::string("createClient ") + kUser + " -p '" + kPassword + "'") &&
                            dynsec("createRole daemon") && dynsec(std::string("addClientRole ") + kUser + " daemon 1");
        return dynsec_user_made_;
    }
    return true;
}

void Broker::stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a frozen broker takes the TERM only once it runs
    // Waits without a deadline. Once the child is reaped, pid_ goes back to -1 so that start() can
    // run again.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void Broker::freeze()
{
    if (pid_ > 0)
        ::kill(pid_, SIGSTOP);
}

void Broker::thaw()
{
    if (pid_ > 0)
        ::kill(pid_, SIGCONT);
}

// SIGKILL ends a frozen process too, so no SIGCONT is needed. The :: in the body picks the system
// call over this method of the same name.
void Broker::kill()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int Broker::subscriptions(const std::string& topic, int qos) const
{
    // With log_type all the broker logs each subscription as "\t<topic> (QoS n)".
    const std::string log = log_text();
    // For topic a/b, QoS 1 searches for "\ta/b (QoS 1)", while a negative qos stops after "(QoS "
    // and so matches each level. The leading tab keeps x/a/b from counting as a/b.
    const std::string needle = "\t" + topic + " (QoS " + (qos >= 0 ? std::to_string(qos) + ")" : "");
    return count_of(log, needle);
}

int Broker::connections_with_keepalive(int seconds) const
{
    // "New client connected from 127.0.0.1:41234 as auto-... (p5, c1, k60, u'rcnode')."
    const std::string log = log_text();
    // The commas on both sides keep 6 from matching k60.
    const std::string needle = ", k" + std::to_string(seconds) + ",";
    int n = 0;
    for (size_t at = log.find("New client connected"); at != std::string::npos;
         at = log.find("New client connected", at + 1)) {
        // On a last line without a newline, end is npos and substr() simply takes the rest of the
        // text.
        const size_t end = log.find('\n', at);
        n += log.substr(at, end - at).find(needle) != std::string::npos;
    }
    return n;
}

bool Broker::dynsec(const std::string& args) const
{
    return run("mosquitto_ctrl -h 127.0.0.1 -p " + std::to_string(port_) + " -u " + kDynsecAdmin + " -P " +
               kDynsecAdminPassword + " dynsec " + args + " >>'" + dir_.file("setup.log") + "' 2>&1");
}

std::vector<std::string> Broker::daemon_env() const
{
    std::vector<std::string> env = broker_env(port_);
    if (options_.tls)
        env.push_back("RCNODE_MQTT_CAFILE=" + ca_file());
    return env;
}

std::vector<std::string> broker_env(int port)
{
    return {"RCNODE_MQTT_HOST=127.0.0.1", "RCNODE_MQTT_PORT=" + std::to_string(port),
            std::string("RCNODE_MQTT_USER=") + Broker::kUser, std::string("RCNODE_MQTT_PASSWORD=") + Broker::kPassword};
}

Settings broker_settings(int port)
{
    Settings s;
    s.mqtt_host = "127.0.0.1";
    s.mqtt_port = port;
    s.mqtt_user = Broker::kUser;
    s.mqtt_password = Broker::kPassword;
    return s;
}

// The null id with a clean session gives each client an id of its own, so several can be connected
// at once. Passing this makes it the self argument of the callbacks. The client keeps a reference
// to the broker, which must outlive it.
TestClient::TestClient(const Broker& broker) : broker_(broker)
{
    lib_init();
    client_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_callback_set(client_, on_connect);
    mosquitto_subscribe_callback_set(client_, on_subscribe);
    mosquitto_message_callback_set(client_, on_message);
    mosquitto_username_pw_set(client_, Broker::kUser, Broker::kPassword);
    if (broker.tls())
        mosquitto_tls_set(client_, broker.ca_file().c_str(), nullptr, nullptr, nullptr, nullptr);
}

TestClient::~TestClient()
{
    // The disconnect ends the loop thread; cancelling it instead could leave a lock held.
    const bool was_connected = mosquitto_disconnect(client_) == MOSQ_ERR_SUCCESS;
    // The loop thread has to be finished before the client is destroyed, because its callbacks
    // write to this object. Force is used only when the disconnect failed, as with a client that
    // never connected.
    mosquitto_loop_stop(client_, !was_connected);
    mosquitto_destroy(client_);
}

bool TestClient::connect(std::chrono::milliseconds timeout)
{
    // Not the daemon's 60 s, so that the broker's log tells the two apart.
    if (mosquitto_connect(client_, "127.0.0.1", broker_.port(), kTestKeepAliveS) != MOSQ_ERR_SUCCESS)
        return false;
    if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS)
        return false;
    // mosquitto_connect() does not wait for the broker's answer; that reaches on_connect() on the
    // loop thread. Refused credentials therefore show up here as a timeout.
    return poll_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return connected_;
        },
        timeout);
}

bool TestClient::subscribe(const std::string& topic, std::chrono::milliseconds timeout, int qos)
{
    int mid = 0;
    if (mosquitto_subscribe(client_, &mid, topic.c_str(), qos) != MOSQ_ERR_SUCCESS)
        return false;
    // Waits for the broker's acknowledgement of this very request, so a message published
    // afterwards is not missed. The acknowledgement may come before polling begins, which is why
    // on_subscribe() keeps the ids in a list.
    return poll_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int m : subscribed_)
                if (m == mid)
                    return true;
            return false;
        },
        timeout);
}

bool TestClient::publish(const std::string& topic, const std::string& payload, bool retain)
{
    return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                             retain) == MOSQ_ERR_SUCCESS;
}

// Returns a copy made under the lock, so the caller can read it while the loop thread adds more.
std::vector<Received> TestClient::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

bool TestClient::wait_for(const std::function<bool(const std::vector<Received>&)>& pred,
                          std::chrono::milliseconds timeout) const
{
    // Each try gives pred a fresh copy with the lock released, so a slow predicate does not hold
    // up on_message().
    return poll_until([&] { return pred(messages()); }, timeout);
}

void TestClient::on_connect(mosquitto*, void* self, int rc)
{
    auto* c = static_cast<TestClient*>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->connected_ = rc == 0;
}

void TestClient::on_subscribe(mosquitto*, void* self, int mid, int, const int*)
{
    auto* c = static_cast<TestClient*>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->subscribed_.push_back(mid);
}

// The library frees the message after the callback returns, so topic and payload are copied. An
// empty payload becomes an empty string.
void TestClient::on_message(mosquitto*, void* self, const mosquitto_message* m)
{
    auto* c = static_cast<TestClient*>(self);
    Received r;
    r.topic = m->topic ? m->topic : "";
    if (m->payload && m->payloadlen > 0)
        r.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    r.qos = m->qos;
    r.retain = m->retain;
    // Taken before the lock, so waiting for a reader does not shift the arrival time.
    r.at = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->messages_.push_back(std::move(r));
}
