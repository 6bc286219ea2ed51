// The daemon through a real broker, measured against a floor taken in the same run: bare
// libmosquitto subscribers (each its own process) on the same topics, which only take a
// timestamp. The broker serves its subscribers in the order they subscribed, so `latency`
// brackets the daemon between two of them, one subscribed before it and one after, and
// takes their mean per command as the floor. Everything runs on loopback and ends by
// itself. RCNODE_BENCH_BINARY names another daemon binary to measure (an older build).
//
//   bench_broker latency [--commands N] [--gap-ms MS] [--burst N] [--idle-s S]
//                        [--settle-s S] [--log-info 1] [--rounds N] [--stream-scale X]
//                        [--json FILE]
//
// CPU per command: --rounds (5) of a 10/s, 100/s, 1000/s and 10 000/s stream and a burst
// (30, 200, 1000, 10 000 and 5000 commands, times --stream-scale) to a daemon with the sim
// trace and one without, interleaved; the medians, from the scheduler's account (schedstat)
// of every thread. Idle is set beside a bare 10 Hz tick in a process of its own: the least
// that the watchdog's 100 ms step costs on this machine.
//   bench_broker fleet [--daemons N] [--seconds S] [--bridged 1] [--json FILE]
//
// --bridged 1: the daemons on an edge broker bridged to a central one, which carries the
// publisher, the watcher and the floor (a fleet past one broker).
//
// The idle window opens --settle-s (15) seconds after the daemon's start at the earliest:
// its millisecond counter counts for the first ten.
//
// Latency is publish -> the daemon's output write (the `t` of its sim trace line) beside
// publish -> the floor's receive; both clocks are CLOCK_MONOTONIC. The difference
// daemon − floor is taken per command, and its p50 and p99 reported.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include "common/protocol.h"
#include "platform/trace.h"
#include "support/bridge.h"
#include "support/broker.h"
#include "support/daemon.h"
#include "support/poll.h"
#include "support/tempdir.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleep_until_s(double t)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t);
    ts.tv_nsec = static_cast<long>((t - static_cast<double>(ts.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// The drive command of car 0101: forward at val 150 writes pin 21 to 60, a value its
// stop never writes, so each such trace line is one applied command.
bool is_applied(const TraceEvent& ev) { return ev.op == trace_op::kPwmWrite && ev.pin == 21 && ev.value == 60; }

// The same payload for the daemon and the floor, with no member neither reads: the floor
// reads "seq" and the daemon parses it too (as every member), the send time stays in the
// harness.
std::string command_payload(long seq)
{
    return protocol::with_members(protocol::drive_command(1, 150), "\"seq\":" + std::to_string(seq));
}

std::string device_id(int n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "RC0101%08d", n % 100000000);
    return buf;
}

// The `t` of every applied command in a trace file, from byte `from` on.
std::vector<double> applied_times(const std::string& path, size_t from = 0)
{
    std::vector<double> out;
    std::ifstream in(path);
    in.seekg(static_cast<std::streamoff>(from));
    for (std::string line; std::getline(in, line);) {
        if (const std::optional<TraceEvent> ev = parse_trace_line(line); ev && is_applied(*ev))
            out.push_back(ev->t);
    }
    return out;
}

size_t file_size(const std::string& path)
{
    std::ifstream in(path, std::ios::ate | std::ios::binary);
    return in ? static_cast<size_t>(in.tellg()) : 0;
}

// utime + stime of a process, in seconds.
double cpu_s(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14)
            utime = std::stol(f);
        if (i == 15) {
            stime = std::stol(f);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Time on a CPU of all the process's threads, in seconds, from the scheduler's own
// nanosecond account (utime + stime come in 10 ms ticks, too coarse for an idle daemon).
double run_s(pid_t pid)
{
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns)
            total += ns * 1e-9;
    }
    return total;
}

// A process that only wakes every 100 ms on absolute deadlines, as the watchdog does: what
// such a wake-up costs on this machine, whatever it then does. -1 when it cannot be made.
pid_t bare_tick()
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        next.tv_nsec += 100'000'000;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

// A "Name:   N kB" field of a /proc file, in MiB.
double kb_field_mib(const std::string& path, const std::string& name)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name, 0) == 0)
            return std::stod(line.substr(name.size())) / 1024.0;
    }
    return NAN;
}

double rss_mib(pid_t pid) { return kb_field_mib("/proc/" + std::to_string(pid) + "/status", "VmRSS:"); }
// The process's share of its pages: libraries mapped by many daemons count once in all.
double pss_mib(pid_t pid) { return kb_field_mib("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss:"); }
// The pages only this process maps: what ending it would give back. Clean library pages
// count here whenever no other process maps the same library, so the figure depends on
// what else runs.
double uss_mib(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
    return kb_field_mib(path, "Private_Clean:") + kb_field_mib(path, "Private_Dirty:");
}
// The pages this process has written (heap, stacks, library data): its own memory, whatever
// else runs.
double dirty_mib(pid_t pid) { return kb_field_mib("/proc/" + std::to_string(pid) + "/smaps_rollup", "Private_Dirty:"); }

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())) - 1));
    return v[i];
}

// ---- a small libmosquitto client of the harness's own

class Client {
public:
    using Handler = void (*)(void* self, const mosquitto_message* m, double t);

    Client(const Broker& broker, Handler handler = nullptr, void* self = nullptr) : handler_(handler), self_(self)
    {
        mosquitto_lib_init();
        client_ = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_username_pw_set(client_, Broker::kUser, Broker::kPassword);
        mosquitto_message_callback_set(client_, [](mosquitto*, void* me, const mosquitto_message* m) {
            const double t = now_s();  // first, before anything else
            auto* c = static_cast<Client*>(me);
            if (c->handler_)
                c->handler_(c->self_, m, t);
        });
        mosquitto_subscribe_callback_set(
            client_, [](mosquitto*, void* me, int, int, const int*) { static_cast<Client*>(me)->subscribed_ += 1; });
        ok_ = mosquitto_connect(client_, "127.0.0.1", broker.port(), 60) == MOSQ_ERR_SUCCESS &&
              mosquitto_loop_start(client_) == MOSQ_ERR_SUCCESS;
    }
    ~Client()
    {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
    bool ok() const { return ok_; }
    bool subscribe(const std::string& topic)
    {
        const int before = subscribed_;
        return mosquitto_subscribe(client_, nullptr, topic.c_str(), 0) == MOSQ_ERR_SUCCESS &&
               poll_until([&] { return subscribed_ > before; }, 10s, 1ms);
    }
    void publish(const std::string& topic, const std::string& payload)
    {
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
    }

private:
    mosquitto* client_ = nullptr;
    Handler handler_;
    void* self_;
    bool ok_ = false;
    std::atomic<int> subscribed_{0};
};

// ---- the floor: a process of its own, so that its CPU and memory are its own too

constexpr const char* kFloorControl = "bench/floor";

// The floor's records: "<seq> <t>" per command received; written on "dump:<path>" to
// its own control topic.
int floor_main(int port, const std::string& topic, const std::string& control)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the harness
    mosquitto_lib_init();
    struct State {
        std::vector<std::pair<long, double>> records;
        bool quit = false;
    } state;
    state.records.reserve(1 << 20);
    mosquitto* client = mosquitto_new(nullptr, true, &state);
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_username_pw_set(client, Broker::kUser, Broker::kPassword);
    static std::string command_topic, control_topic;
    command_topic = topic;
    control_topic = control;
    mosquitto_connect_callback_set(client, [](mosquitto* c, void*, int rc) {
        if (rc == 0) {
            mosquitto_subscribe(c, nullptr, command_topic.c_str(), 0);
            mosquitto_subscribe(c, nullptr, control_topic.c_str(), 0);
        }
    });
    mosquitto_subscribe_callback_set(client, [](mosquitto*, void*, int, int, const int*) {
        static int n = 0;
        if (++n == 2) {
            std::puts("subscribed");
            std::fflush(stdout);
        }
    });
    mosquitto_message_callback_set(client, [](mosquitto* c, void* me, const mosquitto_message* m) {
        const double t = now_s();
        auto* s = static_cast<State*>(me);
        const std::string_view payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
        if (m->topic != control_topic) {
            // Parsed whole, as the daemon parses it: the floor's cost includes the JSON.
            cJSON* root = cJSON_ParseWithLength(payload.data(), payload.size());
            const cJSON* seq = cJSON_GetObjectItem(root, "seq");
            s->records.emplace_back(cJSON_IsNumber(seq) ? static_cast<long>(seq->valuedouble) : -1, t);
            cJSON_Delete(root);
            return;
        }
        if (payload == "quit") {
            s->quit = true;
            mosquitto_disconnect(c);
        } else if (payload.rfind("dump:", 0) == 0) {
            const std::string path(payload.substr(5));
            FILE* f = std::fopen((path + ".tmp").c_str(), "w");
            for (const auto& [seq, tr] : s->records)
                std::fprintf(f, "%ld %.9f\n", seq, tr);
            std::fclose(f);
            std::rename((path + ".tmp").c_str(), path.c_str());
            s->records.clear();
        }
    });
    if (mosquitto_connect(client, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS)
        return 1;
    while (!state.quit)
        if (mosquitto_loop_forever(client, -1, 1) != MOSQ_ERR_SUCCESS && !state.quit)
            return 1;
    mosquitto_destroy(client);
    return 0;
}

class Floor {
public:
    Floor(const Broker& broker, const std::string& topic, Client& control)
        : control_(control), topic_(std::string(kFloorControl) + "/" + std::to_string(++count_))
    {
        const std::string self = "/proc/self/exe";
        std::vector<std::string> args{"bench_broker", "floor", std::to_string(broker.port()), topic, topic_};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Floor()
    {
        if (pid_ > 0) {
            control_.publish(topic_, "quit");
            if (!poll_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 2s)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    bool ready() const
    {
        return pid_ > 0 && poll_until([&] { return dir_.read("stdout").find("subscribed") != std::string::npos; }, 10s);
    }
    pid_t pid() const { return pid_; }
    // Receive time by seq of every command since the last call.
    std::map<long, double> take(std::chrono::milliseconds timeout = 10s)
    {
        const std::string path = dir_.file("dump" + std::to_string(++dumps_));
        control_.publish(topic_, "dump:" + path);
        std::map<long, double> out;
        if (!poll_until([&] { return dir_.exists("dump" + std::to_string(dumps_)); }, timeout))
            return out;
        std::ifstream in(path);
        long seq;
        double t;
        while (in >> seq >> t)
            out.emplace(seq, t);
        return out;
    }

private:
    Client& control_;
    std::string topic_;  // the floor's own control topic
    static inline int count_ = 0;
    TempDir dir_;
    pid_t pid_ = -1;
    int dumps_ = 0;
};

// ---- results: one row per figure, the daemon's beside the floor's

struct Row {
    std::string name, unit;
    double value = NAN, floor = NAN;
    std::string goal;  // "ratio<=1.10", "value<=0.2", ...
};

std::string json_number(double v)
{
    if (!std::isfinite(v))
        return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

void write_rows(const std::vector<Row>& rows, const std::string& path, const std::string& section)
{
    std::string out = "[\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        out += "  {\"section\":\"" + section + "\",\"name\":\"" + r.name + "\",\"unit\":\"" + r.unit +
               "\",\"value\":" + json_number(r.value) + ",\"floor\":" + json_number(r.floor) + ",\"goal\":\"" + r.goal +
               "\"}" + (i + 1 < rows.size() ? ",\n" : "\n");
    }
    out += "]\n";
    if (path.empty()) {
        std::fputs(out.c_str(), stdout);
        return;
    }
    std::ofstream(path) << out;
}

void print_rows(const std::vector<Row>& rows)
{
    // A figure this run could not take is left out with why, a figure without a floor has none.
    for (const Row& r : rows) {
        if (!std::isfinite(r.value)) {
            std::fprintf(stderr, "  %-34s left out: not measured in this run (no sample, or /proc did not show it)\n",
                         r.name.c_str());
            continue;
        }
        char floor[32] = "";
        if (std::isfinite(r.floor))
            std::snprintf(floor, sizeof floor, "%12.4g", r.floor);
        std::fprintf(stderr, "  %-34s %12.4g %12s %-8s %s\n", r.name.c_str(), r.value, floor, r.unit.c_str(),
                     r.goal.c_str());
    }
}

struct Options {
    std::map<std::string, double> values;
    std::string json;
    double get(const std::string& name, double fallback) const
    {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
};

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0 || i + 1 >= argc) {
            std::fprintf(stderr, "bench_broker: unexpected argument %s\n", a.c_str());
            return false;
        }
        if (a == "--json") {
            o.json = argv[++i];
            continue;
        }
        static const std::string known[] = {"commands", "gap-ms",  "burst",   "idle-s",  "settle-s",
                                            "log-info", "daemons", "seconds", "bridged", "rounds",
                                            "stream-scale"};
        if (std::find(std::begin(known), std::end(known), a.substr(2)) == std::end(known)) {
            std::fprintf(stderr, "bench_broker: unknown option %s\n", a.c_str());
            return false;
        }
        char* end = nullptr;
        const double v = std::strtod(argv[i + 1], &end);
        if (*end != '\0' || v < 0) {
            std::fprintf(stderr, "bench_broker: %s needs a non-negative number, not %s\n", a.c_str(), argv[i + 1]);
            return false;
        }
        o.values[a.substr(2)] = v;
        ++i;
    }
    // Bounded, so that a run always ends by itself and the machine keeps up.
    const struct {
        const char* name;
        double max;
    } limits[] = {{"commands", 100000}, {"gap-ms", 1000}, {"burst", 1000000}, {"idle-s", 600},
                  {"settle-s", 600},    {"daemons", 500}, {"seconds", 3600}, {"rounds", 50},
                  {"stream-scale", 10}};
    for (const auto& l : limits) {
        if (o.get(l.name, 0) > l.max) {
            std::fprintf(stderr, "bench_broker: --%s is at most %g\n", l.name, l.max);
            return false;
        }
    }
    return true;
}

std::vector<std::string> daemon_env(const Broker& broker, std::vector<std::string> more)
{
    std::vector<std::string> env = broker.daemon_env();
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// Sends probes until the daemon applies one (connected and past its stale-message
// window; the log need not say so, it may be at info), then
// waits for the watchdog to bring it back to rest.
bool wait_until_applying(Client& pub, const std::string& topic, const DaemonProcess& d)
{
    const bool applied = poll_until(
        [&] {
            pub.publish(topic, command_payload(-1));
            return !applied_times(d.trace_path()).empty();
        },
        30s, 100ms);
    std::this_thread::sleep_for(700ms);
    return applied;
}

// ---- one daemon: paced latency, a burst, idle CPU, steady memory

int latency_main(const Options& o)
{
    // 2000: the p99 is the twentieth-worst command, not one stall of the machine.
    const int commands = static_cast<int>(o.get("commands", 2000));
    const double gap_s = o.get("gap-ms", 5) / 1000.0;
    const int burst = static_cast<int>(o.get("burst", 20000));
    const double idle_s = o.get("idle-s", 10);

    Broker broker(Broker::Options{.tcp_nodelay = true, .log_all = false});
    if (!broker.start()) {
        std::fprintf(stderr, "bench_broker: mosquitto did not start\n");
        return 1;
    }
    const std::string id = device_id(1);
    const std::string topic = protocol::command_topic(id);
    Client pub(broker);
    // The broker hands a message to its subscribers one after the other in the order they
    // subscribed: one floor subscribes before the daemon, one after it, and their mean is
    // the floor of each command.
    Floor early(broker, topic, pub);
    TempDir root;
    root.write("Deviceld.txt", id + "\n");
    if (o.get("log-info", 0) != 0) {
        // What the debug lines cost: the daemon's own configuration with the rule at info.
        root.write("zlog.conf", "[global]\nstrict init = true\nbuffer min = 1024\nbuffer max = 2MB\n"
                                "[formats]\nmillisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n[rules]\n"
                                "my_log.info    \"" +
                                    root.file("log/log.log") + "\", 30D; millisecond\n");
    }
    if (!pub.ok() || !early.ready()) {
        std::fprintf(stderr, "bench_broker: the publisher or the first floor is not ready\n");
        return 1;
    }
    const double daemon_start = now_s();
    DaemonProcess d(root.path(), daemon_env(broker, {}));
    if (!wait_until_applying(pub, topic, d)) {
        std::fprintf(stderr, "bench_broker: the daemon is not ready\n%s", d.stderr_text().c_str());
        return 1;
    }
    Floor late(broker, topic, pub);
    if (!late.ready()) {
        std::fprintf(stderr, "bench_broker: the second floor is not ready\n");
        return 1;
    }
    early.take();  // the probes
    late.take();

    // Paced commands.
    size_t mark = file_size(d.trace_path());
    std::vector<double> sent(static_cast<size_t>(commands));
    const double start = now_s() + 0.01;
    for (int i = 0; i < commands; ++i) {
        sleep_until_s(start + i * gap_s);
        sent[static_cast<size_t>(i)] = now_s();
        pub.publish(topic, command_payload(i));
    }
    std::vector<double> applied;
    poll_until([&] { return (applied = applied_times(d.trace_path(), mark)).size() >= sent.size(); }, 30s, 20ms);
    const std::map<long, double> got_early = early.take(), got_late = late.take();
    // Per command: the daemon's latency, the floor's (mean of both floors), and their
    // difference; the broker's hand-over from the first floor to the second beside them.
    std::vector<double> lat, lat_floor, diff, handover;
    size_t floor_count = 0;
    for (int i = 0; i < commands; ++i) {
        const auto a = got_early.find(i), b = got_late.find(i);
        if (a == got_early.end() || b == got_late.end())
            continue;
        ++floor_count;
        const double floor_t = (a->second + b->second) / 2;
        lat_floor.push_back((floor_t - sent[size_t(i)]) * 1e6);
        handover.push_back((b->second - a->second) * 1e6);
        if (size_t(i) < applied.size()) {
            lat.push_back((applied[size_t(i)] - sent[size_t(i)]) * 1e6);
            diff.push_back((applied[size_t(i)] - floor_t) * 1e6);
        }
    }

    std::vector<Row> rows;
    rows.push_back({"paced commands applied", "count", double(applied.size()), double(floor_count), "ratio>=1.00"});
    rows.push_back({"latency p50", "us", percentile(lat, 0.50), percentile(lat_floor, 0.50), "ratio<=1.05"});
    rows.push_back({"latency p99", "us", percentile(lat, 0.99), percentile(lat_floor, 0.99), "ratio<=1.15"});
    rows.push_back({"difference to floor p50", "us", percentile(diff, 0.50), NAN, "value<=15"});
    rows.push_back({"difference to floor p99", "us", percentile(diff, 0.99), NAN, ""});
    rows.push_back({"floor: second − first subscriber p50", "us", percentile(handover, 0.50), NAN, ""});

    // A burst, as fast as the publisher can send.
    std::this_thread::sleep_for(700ms);
    mark = file_size(d.trace_path());
    auto floor_cpu = [&] { return (cpu_s(early.pid()) + cpu_s(late.pid())) / 2; };
    const double cpu_d0 = cpu_s(d.pid()), cpu_f0 = floor_cpu();
    const double t0 = now_s();
    for (int i = 0; i < burst; ++i)
        pub.publish(topic, command_payload(100000 + i));
    // Done when all arrived, or when nothing more came for a second.
    size_t last_count = 0;
    double last_change = now_s();
    poll_until(
        [&] {
            applied = applied_times(d.trace_path(), mark);
            if (applied.size() != last_count) {
                last_count = applied.size();
                last_change = now_s();
            }
            return applied.size() >= static_cast<size_t>(burst) || now_s() - last_change > 1.0;
        },
        120s, 50ms);
    const double cpu_d1 = cpu_s(d.pid()), cpu_f1 = floor_cpu();
    // Each floor's count and rate; the floor is their mean.
    double n_f = 0, rate_f = 0;
    for (Floor* f : {&early, &late}) {
        const std::map<long, double> received = f->take();
        double last = t0;
        for (auto& [seq, t] : received)
            last = std::max(last, t);
        n_f += double(received.size()) / 2;
        rate_f += double(received.size()) / (last - t0) / 2;
    }
    const double daemon_last = applied.empty() ? t0 : applied.back();
    const double n_d = double(applied.size());
    rows.push_back({"burst applied", "count", n_d, n_f, "ratio>=1.00"});
    rows.push_back({"burst rate", "cmd/s", n_d / (daemon_last - t0), rate_f, "ratio>=0.95"});
    rows.push_back({"CPU per command, burst, utime+stime", "us", (cpu_d1 - cpu_d0) / std::max(1.0, n_d) * 1e6,
                    (cpu_f1 - cpu_f0) / std::max(1.0, n_f) * 1e6, ""});

    // CPU per command from the scheduler's nanosecond account of every thread, on paced
    // streams and a burst, for this daemon (trace on) and one without the trace (what a
    // board costs), each beside a floor on its own topic. Rounds interleave the two so
    // that the machine's load falls on both alike; each figure is the median of the rounds.
    const std::string id_b = device_id(2);
    const std::string topic_b = protocol::command_topic(id_b);
    Floor floor_b(broker, topic_b, pub);
    TempDir root_b;
    root_b.write("Deviceld.txt", id_b + "\n");
    if (o.get("log-info", 0) != 0)
        root_b.write("zlog.conf", root.read("zlog.conf"));
    const double quiet_start = now_s();
    DaemonProcess quiet(root_b.path(), daemon_env(broker, {"RCNODE_SIM_TRACE="}));
    const bool counted_by_log = o.get("log-info", 0) == 0;
    const char* applied_line = "进入pwm控制";
    // Without the debug lines nothing shows that the daemon takes commands: past its
    // stale-message window, it does.
    const bool quiet_ready =
        counted_by_log ? poll_until(
                             [&] {
                                 pub.publish(topic_b, command_payload(-1));
                                 return quiet.log_count(applied_line) > 0;
                             },
                             30s, 100ms)
                       : (std::this_thread::sleep_for(8s), quiet.running());
    if (!floor_b.ready() || !quiet_ready) {
        std::fprintf(stderr, "bench_broker: the daemon without the trace is not ready\n%s", quiet.stderr_text().c_str());
        return 1;
    }
    struct Stream {
        const char* name;
        double rate;  // commands a second; 0: as fast as the publisher can
        int count;
    };
    const int rounds = static_cast<int>(o.get("rounds", 5));
    const double scale = o.get("stream-scale", 1);
    const Stream streams[] = {{"10/s", 10, std::max(1, static_cast<int>(30 * scale))},
                              {"100/s", 100, static_cast<int>(200 * scale)},
                              {"1000/s", 1000, static_cast<int>(1000 * scale)},
                              {"10000/s", 10000, static_cast<int>(10000 * scale)},
                              {"burst", 0, static_cast<int>(5000 * scale)}};
    struct Side {
        const char* name;
        const DaemonProcess* daemon;
        Floor* floor;
        std::string topic;
        const char* goal[5];
        std::map<std::string, std::vector<double>> daemon_us, floor_us;
        struct Sample {
            double daemon_s, floor_s, span_s;
            int commands;
            size_t floor_got;
        };
        std::map<std::string, std::vector<Sample>> samples;  // for the rows less the idle rate
    };
    Side sides[] = {{"trace off", &quiet, &floor_b, topic_b, {"", "ratio<=1.20", "ratio<=1.10", "", ""}, {}, {}, {}},
                    {"trace on", &d, &early, topic, {"", "ratio<=1.30", "ratio<=1.30", "", ""}, {}, {}, {}}};
    // Commands the daemon has taken so far: its trace, or its log without the trace.
    auto taken = [&](const Side& side) {
        return side.daemon == &d ? applied_times(d.trace_path()).size()
                                 : static_cast<size_t>(quiet.log_count(applied_line));
    };
    // Its millisecond counter counts for its first ten seconds: that is no command's cost.
    sleep_until_s(std::max(now_s(), quiet_start + o.get("settle-s", 15)));
    long seq = 200000;
    for (int r = 0; r < rounds; ++r) {
        for (const Stream& st : streams) {
            for (Side& side : sides) {
                std::this_thread::sleep_for(700ms);  // the last stream's watchdog stop is behind
                side.floor->take();
                const size_t before = counted_by_log || side.daemon == &d ? taken(side) : 0;
                const double d0 = run_s(side.daemon->pid()), f0 = run_s(side.floor->pid());
                const double t0_s = now_s();
                const double start = t0_s + 0.005;
                for (int i = 0; i < st.count; ++i) {
                    if (st.rate > 0)
                        sleep_until_s(start + i / st.rate);
                    pub.publish(side.topic, command_payload(seq++));
                }
                // Done when the daemon has taken them all, or a second went by without one more.
                if (counted_by_log || side.daemon == &d) {
                    size_t last = 0;
                    double changed = now_s();
                    poll_until(
                        [&] {
                            const size_t n = taken(side) - before;
                            if (n != last) {
                                last = n;
                                changed = now_s();
                            }
                            return n >= static_cast<size_t>(st.count) || now_s() - changed > 1.0;
                        },
                        60s, 5ms);
                } else {
                    std::this_thread::sleep_for(300ms);
                }
                const double d1 = run_s(side.daemon->pid()), f1 = run_s(side.floor->pid());
                const size_t got = side.floor->take().size();
                side.daemon_us[st.name].push_back((d1 - d0) / st.count * 1e6);
                side.floor_us[st.name].push_back((f1 - f0) / std::max<size_t>(got, 1) * 1e6);
                side.samples[st.name].push_back({d1 - d0, f1 - f0, now_s() - t0_s, st.count, got});
            }
        }
    }
    for (const Side& side : sides) {
        // Flat: the ratio to the floor the same from 10/s to 10 000/s (the widest over the narrowest).
        double lo = INFINITY, hi = 0;
        for (size_t k = 0; k < std::size(streams); ++k) {
            const char* name = streams[k].name;
            const double dm = percentile(side.daemon_us.at(name), 0.5), fm = percentile(side.floor_us.at(name), 0.5);
            rows.push_back({std::string("CPU per command, ") + name + ", " + side.name, "us", dm, fm, side.goal[k]});
            if (streams[k].rate > 0 && fm > 0) {
                lo = std::min(lo, dm / fm);
                hi = std::max(hi, dm / fm);
            }
        }
        rows.push_back({std::string("CPU ratio, widest / narrowest, 10/s to 10000/s, ") + side.name, "count",
                        hi / lo, NAN, ""});
    }

    // Idle: no commands, telemetry going on, and the start behind it: the millisecond
    // counter counts for its first ten seconds.
    const pid_t tick = bare_tick();
    sleep_until_s(std::max(now_s() + 1.0, daemon_start + o.get("settle-s", 15)));
    const double i_d0 = cpu_s(d.pid()), i_f0 = cpu_s(early.pid()), it0 = now_s();
    const double r_d0 = run_s(d.pid()), r_f0 = run_s(early.pid()), r_q0 = run_s(quiet.pid());
    const double r_t0 = tick > 0 ? run_s(tick) : NAN, r_b0 = run_s(floor_b.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));
    const double span = now_s() - it0;
    const double r_d1 = run_s(d.pid()), r_f1 = run_s(early.pid()), r_q1 = run_s(quiet.pid());
    const double r_t1 = tick > 0 ? run_s(tick) : NAN, r_b1 = run_s(floor_b.pid());
    if (tick > 0) {
        kill(tick, SIGKILL);
        waitpid(tick, nullptr, 0);
    }
    rows.push_back({"idle CPU, trace on, utime+stime", "% core", (cpu_s(d.pid()) - i_d0) / span * 100,
                    (cpu_s(early.pid()) - i_f0) / span * 100, ""});
    rows.push_back({"idle CPU (schedstat), trace off", "% core", (r_q1 - r_q0) / span * 100,
                    (r_f1 - r_f0) / span * 100, "value<=0.05"});
    rows.push_back({"idle CPU (schedstat), trace on", "% core", (r_d1 - r_d0) / span * 100,
                    (r_f1 - r_f0) / span * 100, "value<=0.08"});
    rows.push_back({"idle CPU of a bare 10 Hz tick (schedstat)", "% core", (r_t1 - r_t0) / span * 100, NAN, ""});
    // What a command adds to a process that runs anyway: each stream's CPU less the idle rate
    // of the same process over the stream's time (the watchdog's ticks and the reports at a
    // few commands a second). The figures above keep the whole account.
    const double idle_rate[2][2] = {{(r_q1 - r_q0) / span, (r_b1 - r_b0) / span}, {(r_d1 - r_d0) / span, (r_f1 - r_f0) / span}};
    for (size_t k = 0; k < 2; ++k) {
        for (const Stream& st : streams) {
            if (st.rate <= 0)
                continue;
            std::vector<double> dm, fm;
            for (const Side::Sample& x : sides[k].samples.at(st.name)) {
                dm.push_back((x.daemon_s - idle_rate[k][0] * x.span_s) / std::max(1, x.commands) * 1e6);
                fm.push_back((x.floor_s - idle_rate[k][1] * x.span_s) / std::max<size_t>(1, x.floor_got) * 1e6);
            }
            rows.push_back({std::string("CPU per command less idle, ") + st.name + ", " + sides[k].name, "us",
                            percentile(dm, 0.5), percentile(fm, 0.5), ""});
        }
    }
    rows.push_back({"steady RSS", "MiB", rss_mib(d.pid()), rss_mib(early.pid()), ""});
    rows.push_back({"steady PSS", "MiB", pss_mib(d.pid()), pss_mib(early.pid()), ""});
    rows.push_back({"steady USS", "MiB", uss_mib(d.pid()), uss_mib(early.pid()), "value<2"});
    rows.push_back({"steady private dirty", "MiB", dirty_mib(d.pid()), dirty_mib(early.pid()), ""});

    print_rows(rows);
    write_rows(rows, o.json, "broker");
    return 0;
}

// ---- a fleet: N daemons on one broker, all reporting, each driven

int fleet_main(const Options& o)
{
    const int n = static_cast<int>(o.get("daemons", 100));
    const double seconds = o.get("seconds", 60);
    const double period_s = 3.0;  // telemetry: 3 s pause plus the report's own time
    if (n < 1) {
        std::fprintf(stderr, "bench_broker: --daemons must be at least 1\n");
        return 2;
    }

    const bool bridged = o.get("bridged", 0) != 0;
    // The app side: publisher, watcher and floor; the daemons go to `edge` when bridged.
    Broker broker(Broker::Options{.tcp_nodelay = true, .log_all = false});
    std::unique_ptr<Broker> edge;
    if (bridged)
        edge = std::make_unique<Broker>(
            Broker::Options{.tcp_nodelay = true, .log_all = false, .extra_conf = bridge_conf("edge1", broker.port())});
    if (!broker.start() || (edge && !edge->start())) {
        std::fprintf(stderr, "bench_broker: mosquitto did not start\n");
        return 1;
    }
    const Broker& daemon_broker = edge ? *edge : broker;
    struct Reports {
        std::mutex mutex;
        std::map<std::string, int> by_topic;
    } reports;
    Client watcher(
        broker,
        [](void* self, const mosquitto_message* m, double) {
            auto* r = static_cast<Reports*>(self);
            std::lock_guard<std::mutex> lock(r->mutex);
            r->by_topic[m->topic] += 1;
        },
        &reports);
    Client pub(broker);
    if (!watcher.ok() || !pub.ok() || !watcher.subscribe(protocol::kAllReports)) {
        std::fprintf(stderr, "bench_broker: the harness's clients did not connect\n");
        return 1;
    }
    // The bridge's own notice on the centre says it is up.
    auto bridge_up = [&] {
        std::lock_guard<std::mutex> lock(reports.mutex);
        return reports.by_topic.count(bridge_state_topic("edge1")) > 0;
    };
    if (bridged && !(watcher.subscribe(bridge_state_topic("edge1")) && poll_until(bridge_up, 10s))) {
        std::fprintf(stderr, "bench_broker: the bridge did not come up\n");
        return 1;
    }
    Floor floor(broker, protocol::kAllCommands, pub);
    if (!floor.ready()) {
        std::fprintf(stderr, "bench_broker: the floor did not subscribe\n");
        return 1;
    }

    std::vector<std::unique_ptr<TempDir>> roots;
    std::vector<std::unique_ptr<DaemonProcess>> daemons;
    for (int k = 0; k < n; ++k) {
        roots.push_back(std::make_unique<TempDir>());
        roots.back()->write("Deviceld.txt", device_id(k + 1) + "\n");
        // Reports start after the connection, so that every one of them can be delivered.
        daemons.push_back(std::make_unique<DaemonProcess>(roots.back()->path(),
                                                          daemon_env(daemon_broker, {"RCNODE_TELEMETRY_DELAY_S=3"})));
    }
    for (int k = 0; k < n; ++k) {
        if (!daemons[size_t(k)]->wait_for_log("Connected to broker", 60s)) {
            std::fprintf(stderr, "bench_broker: daemon %d did not connect\n", k + 1);
            return 1;
        }
    }
    std::this_thread::sleep_for(5s);  // past every daemon's stale-message window
    floor.take();

    // Each daemon gets one command a second, spread over the second.
    std::vector<std::vector<double>> sent(static_cast<size_t>(n));
    std::vector<size_t> marks;
    for (auto& d : daemons)
        marks.push_back(file_size(d->trace_path()));
    const double start = now_s() + 0.01;
    long seq = 0;
    std::map<long, std::pair<int, double>> by_seq;
    for (int round = 0; round < static_cast<int>(seconds); ++round) {
        for (int k = 0; k < n; ++k) {
            sleep_until_s(start + round + double(k) / n);
            const double t = now_s();
            sent[size_t(k)].push_back(t);
            by_seq[seq] = {k, t};
            pub.publish(protocol::command_topic(device_id(k + 1)), command_payload(seq++));
        }
    }
    std::this_thread::sleep_for(1s);
    std::map<long, double> received = floor.take();

    std::vector<double> lat, lat_floor, daemon_p50;
    double rss_sum = 0, rss_max = 0, pss_sum = 0;
    long applied_total = 0;
    for (int k = 0; k < n; ++k) {
        const auto& d = *daemons[size_t(k)];
        const std::vector<double> applied = applied_times(d.trace_path(), marks[size_t(k)]);
        applied_total += long(applied.size());
        std::vector<double> own;
        for (size_t i = 0; i < std::min(applied.size(), sent[size_t(k)].size()); ++i)
            own.push_back((applied[i] - sent[size_t(k)][i]) * 1e6);
        lat.insert(lat.end(), own.begin(), own.end());
        daemon_p50.push_back(percentile(own, 0.5));
        const double rss = rss_mib(d.pid());
        rss_sum += rss;
        pss_sum += pss_mib(d.pid());
        rss_max = std::max(rss_max, rss);
    }
    for (auto& [s, t] : received)
        if (auto it = by_seq.find(s); it != by_seq.end())
            lat_floor.push_back((t - it->second.second) * 1e6);

    // Stop them all, then compare what each logged as sent with what arrived.
    for (auto& d : daemons)
        d->signal(SIGTERM);
    for (auto& d : daemons)
        d->wait_exit(10s);
    std::this_thread::sleep_for(500ms);
    long produced = 0, delivered = 0;
    int min_received = 1 << 30;
    const char* telemetry_line = "{\"body\":{\"ip\"";
    for (int k = 0; k < n; ++k) {
        const std::string log = daemons[size_t(k)]->log_text();
        // Only reports after the connection could reach the broker.
        size_t at = log.find("Connected to broker");
        int own = 0;
        while (at != std::string::npos && (at = log.find(telemetry_line, at + 1)) != std::string::npos)
            ++own;
        int got = 0;
        {
            std::lock_guard<std::mutex> lock(reports.mutex);
            got = reports.by_topic[protocol::report_topic(device_id(k + 1))];
        }
        produced += own;
        delivered += got;
        min_received = std::min(min_received, got);
    }

    std::vector<Row> rows;
    rows.push_back({"daemons", "count", double(n), NAN, ""});
    rows.push_back({"commands applied", "count", double(applied_total), double(received.size()), "ratio>=1.00"});
    rows.push_back({"latency p50, all daemons", "us", percentile(lat, 0.5), percentile(lat_floor, 0.5), "ratio<=1.10"});
    rows.push_back(
        {"latency p99, all daemons", "us", percentile(lat, 0.99), percentile(lat_floor, 0.99), "ratio<=1.25"});
    rows.push_back({"latency p50, slowest daemon", "us", percentile(daemon_p50, 1.0), percentile(lat_floor, 0.5), ""});
    rows.push_back({"commanded seconds / report period", "count", seconds / period_s, NAN, ""});
    rows.push_back(
        {"reports received per daemon (mean)", "count", double(delivered) / n, double(produced) / n, "ratio>=1.00"});
    rows.push_back({"reports received per daemon (min)", "count", double(min_received), NAN, ""});
    rows.push_back({"reports lost, all daemons", "count", double(produced - delivered), NAN, "value<=0"});
    rows.push_back({"RSS per daemon (mean)", "MiB", rss_sum / n, NAN, "value<8"});
    rows.push_back({"RSS per daemon (max)", "MiB", rss_max, NAN, "value<8"});
    rows.push_back({"PSS per daemon (mean)", "MiB", pss_sum / n, NAN, ""});
    print_rows(rows);
    write_rows(rows, o.json, bridged ? "fleet, bridged" : "fleet");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "floor" && argc == 5)
        return floor_main(std::atoi(argv[2]), argv[3], argv[4]);
    Options o;
    if ((mode == "latency" || mode == "fleet") && parse(argc, argv, o))
        return mode == "latency" ? latency_main(o) : fleet_main(o);
    std::fprintf(stderr,
                 "usage: bench_broker latency [--commands N] [--gap-ms MS] [--burst N] [--idle-s S] [--settle-s S]\n"
                 "                            [--log-info 1] [--rounds N] [--stream-scale X] [--json FILE]\n"
                 "       bench_broker fleet [--daemons N] [--seconds S] [--bridged 1] [--json FILE]\n");
    return 2;
}
