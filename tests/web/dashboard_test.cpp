// rcnode-console web as a user meets it: the page in a headless Chromium against a real
// broker, settings service and daemon on the simulated board; the command API and the
// request checks through a plain HTTP client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console_run.h"
#include "support/broker.h"
#include "support/daemon.h"
#include "support/poll.h"
#include "support/spawn.h"
#include "support/tempdir.h"
#include "support/trace.h"
#include "web.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kId = "RC010100000001";

// A program that runs beside the test, its output in files; SIGTERM at the end.
class Child {
public:
    Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::vector<std::string> env_text = console_env(env);
        pid_ = spawn_program(path, argv, &env_text, {dir_.file("out"), dir_.file("err")});
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::string output() const { return dir_.read("out") + dir_.read("err"); }
    std::string out() const { return dir_.read("out"); }
    // SIGTERM and the exit status, or nothing when it did not end in time.
    std::optional<int> stop(std::chrono::milliseconds timeout)
    {
        if (pid_ <= 0)
            return std::nullopt;
        kill(pid_, SIGTERM);
        int st = 0;
        pid_t r = 0;
        poll_until([&] { return (r = waitpid(pid_, &st, WNOHANG)) != 0; }, timeout, 20ms);
        if (r != pid_)
            return std::nullopt;
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
};

// The port the dashboard printed it listens on, 0 until it has.
int dashboard_port(const Child& web)
{
    const std::string out = web.out();
    const std::string mark = "dashboard: http://127.0.0.1:";
    size_t at = out.find(mark);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + mark.size());
}

int wait_for_port(const Child& web)
{
    int port = 0;
    poll_until([&] { return (port = dashboard_port(web)) > 0; }, 10s, 20ms);
    return port;
}

// The dashboard's event stream as a page gets it, until `done` holds of what came (the
// outputs come every second: the check runs at least that often) or the time is up.
std::string read_events(int port, const std::function<bool(const std::string&)>& done, std::chrono::seconds timeout)
{
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(timeout.count(), 0);
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string got;
    c.Get("/events", [&](const char* data, size_t n) {
        got.append(data, n);
        return !done(got) && std::chrono::steady_clock::now() < end;
    });
    return got;
}

auto has(const std::string& part)
{
    return [part](const std::string& text) { return text.find(part) != std::string::npos; };
}

httplib::Result post(httplib::Client& c, const std::string& body, const char* type = "application/json")
{
    return c.Post("/api/command", body, type);
}

class DashboardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.write("Deviceld.txt", std::string(kId) + "\n");
        root.write("version.conf", "sim-1.0.0\n");
        root.write("settings.conf", "warn_voltage = 12.2\nerr_voltage = 11.6\n");
        root.write("thermal", "45230\n");
        ASSERT_TRUE(broker.start());
        service = std::make_unique<Child>(RCNODE_SETTINGS_SERVICE,
                                          std::vector<std::string>{"--port-file", root.file("settings.port"),
                                                                   "--settings", root.file("settings.conf")},
                                          std::vector<std::string>{});
        ASSERT_TRUE(poll_until([&] { return std::atoi(root.read("settings.port").c_str()) > 0; }, 5s))
            << service->output();
        env = broker.daemon_env();
        env.push_back("RCNODE_ROOT=" + root.path());
        env.push_back("RCNODE_THERMAL_PATH=" + root.file("thermal"));
        env.push_back("RCNODE_SETTINGS_URL=http://127.0.0.1:" +
                      std::to_string(std::atoi(root.read("settings.port").c_str())) + "/api/v1/device/config");
        daemon = std::make_unique<DaemonProcess>(root.path(), env);
        ASSERT_TRUE(poll_until([&] { return broker.subscriptions(std::string("app2dev/") + kId) > 0; }, 10s))
            << daemon->log_text();
        // The machine's availability, as a daemon that announces it leaves it on the broker.
        ConsoleRun pub = run_program("mosquitto_pub",
                                     {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-u", Broker::kUser, "-P",
                                      Broker::kPassword, "-r", "-t", std::string("dev2app/") + kId + "/status", "-m",
                                      R"({"state":"online","model":"0101","version":"sim-1.0.0","since":1797930000})"},
                                     {});
        ASSERT_EQ(pub.status, 0) << pub.err;
        web = std::make_unique<Child>(
            RCNODE_CONSOLE_BINARY,
            std::vector<std::string>{"web", "--listen", "127.0.0.1:0", "--trace", daemon->trace_path()}, env);
        port = wait_for_port(*web);
        ASSERT_GT(port, 0) << web->output();
    }

    void TearDown() override
    {
        // The dashboard ends cleanly on SIGTERM.
        if (web) {
            EXPECT_EQ(web->stop(10s), std::optional<int>(0)) << web->output();
        }
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

    // The daemon drops commands for its first seconds: a pin command is sent until it counts.
    ::testing::AssertionResult commands_count()
    {
        httplib::Client c("127.0.0.1", port);
        const double t0 = trace_now();
        if (poll_until(
                [&] {
                    post(c, R"({"pin":{"pin":16,"level":1}})");
                    for (const TraceEvent& e : trace_ops(daemon->trace(), "digitalWrite")) {
                        if (e.t > t0 && e.pin == 16 && e.value == 1)
                            return true;
                    }
                    return false;
                },
                15s, 200ms))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no pin command took effect\n" << daemon->log_text();
    }

    // One check of dashboard_check.py in Chromium; its report on failure.
    void browser_check(const std::string& check, const std::string& extra = "")
    {
        std::vector<std::string> args{RCNODE_DASHBOARD_CHECK, url(), daemon->trace_path(), check};
        if (!extra.empty())
            args.push_back(extra);
        ConsoleRun r = run_program(RCNODE_TEST_PYTHON3, args, {}, 90s);
        EXPECT_EQ(r.status, 0) << r.out << r.err << "\n--- console\n" << web->output();
        std::printf("%s", r.out.c_str());
    }

    TempDir root;
    Broker broker;
    std::unique_ptr<Child> service;
    std::vector<std::string> env;
    std::unique_ptr<DaemonProcess> daemon;
    std::unique_ptr<Child> web;
    int port = 0;
};

TEST_F(DashboardTest, PageShowsStateAndTelemetryAndItsPlotGrows) { browser_check("page"); }

TEST_F(DashboardTest, HeldUpKeyDrivesPin21AndReleaseBringsItBack)
{
    ASSERT_TRUE(commands_count());
    browser_check("keys");
}

// scripts/dashboard_shot.sh sets RCNODE_DASHBOARD_SHOT to the README's picture.
TEST_F(DashboardTest, Screenshot)
{
    const char* path = std::getenv("RCNODE_DASHBOARD_SHOT");
    if (!path || !*path)
        GTEST_SKIP() << "RCNODE_DASHBOARD_SHOT names no file";
    ASSERT_TRUE(commands_count());
    browser_check("shot", path);
}

struct CommandCase {
    const char* name;
    const char* body;
    int status;
    const char* answer;  // in the answer's text
};

// Answers of the command API, then the good ones seen on the board.
TEST_F(DashboardTest, CommandsAreCheckedAsSendChecksThem)
{
    httplib::Client c("127.0.0.1", port);
    const CommandCase cases[] = {
        {"direction", R"({"drive":{"direction":"up","magnitude":100}})", 400,
         "send drive: up is not forward, reverse, left or right"},
        {"magnitude", R"({"drive":{"direction":"forward","magnitude":256}})", 400,
         "send drive: VAL 256 is not a number from 0 to 255"},
        {"fraction", R"({"drive":{"direction":"forward","magnitude":1.5}})", 400, "1.5 is not a number"},
        {"magnitude as text", R"({"drive":{"direction":"forward","magnitude":"100"}})", 400, "drive: expected"},
        {"pin of no output", R"({"pin":{"pin":99,"level":1}})", 400,
         "send pin: pin 99 is not an output of the car 0101"},
        {"level", R"({"pin":{"pin":16,"level":2}})", 400, "send pin: 2 is not on or off"},
        {"reboot", R"({"reboot":true})", 400, "unknown command reboot (drive, pin or stop)"},
        {"rename", R"({"rename":{"id":"RC010100000002"}})", 400, "unknown command rename"},
        {"stop not true", R"({"stop":false})", 400, "unknown command stop"},
        {"two commands", R"({"stop":true,"pin":{"pin":16,"level":1}})", 400, "expected one member"},
        {"not JSON", "drive forward 100", 400, "not a JSON object"},
        {"forward", R"({"drive":{"direction":"forward","magnitude":100}})", 200, R"(\"mode\":1)"},
        {"pin", R"({"pin":{"pin":16,"level":1}})", 200, R"(\"pin\":16,\"val\":1)"},
        {"pin off", R"({"pin":{"pin":16,"level":0}})", 200, R"(\"pin\":16,\"val\":0)"},
        {"stop", R"({"stop":true})", 200, R"(\"mode\":3,\"type\":0,\"val\":0)"},
    };
    for (const CommandCase& k : cases) {
        httplib::Result r = post(c, k.body);
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body;
        EXPECT_NE(r->body.find(k.answer), std::string::npos) << k.name << ": " << r->body;
    }
    EXPECT_TRUE(commands_count());
}

// A page opened later sees what one open all along saw: the machine's state and the
// telemetry of the last minutes, not only what comes after it opened.
TEST_F(DashboardTest, APageOpenedLaterGetsTheStateAndTheRecentTelemetry)
{
    const std::string first = read_events(port, has("event: telemetry\ndata: "), 15s);
    const size_t at = first.find("event: telemetry\ndata: ");
    ASSERT_NE(at, std::string::npos) << first;
    // This report alone has its time: a new one has another.
    const std::string report = first.substr(at, first.find('\n', at + 17) - at);
    const std::string later = read_events(port, has(report), 5s);
    EXPECT_NE(later.find(report), std::string::npos) << report << "\n---\n" << later;
    EXPECT_NE(later.find("event: status\ndata: {\"state\":\"online\""), std::string::npos) << later;
}

// The alarm thresholds come from the settings service, and again when the machine comes
// up again (it has read them again at its start).
TEST_F(DashboardTest, ThresholdsAreFetchedAgainWhenTheMachineComesUp)
{
    const std::string first = read_events(port, has(R"("warn_voltage":12.2,"err_voltage":11.6)"), 10s);
    EXPECT_NE(first.find(R"(event: thresholds)"), std::string::npos) << first;
    EXPECT_NE(first.find(R"("warn_voltage":12.2,"err_voltage":11.6)"), std::string::npos) << first;

    root.write("settings.conf", "warn_voltage = 11.9\nerr_voltage = 11.2\n");
    TestClient client(broker);
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.publish(std::string("dev2app/") + kId + "/status",
                               R"({"state":"online","model":"0101","version":"sim-1.0.0","since":1797930100})", true));
    const std::string again = read_events(port, has(R"("warn_voltage":11.9,"err_voltage":11.2)"), 10s);
    EXPECT_NE(again.find(R"("warn_voltage":11.9,"err_voltage":11.2)"), std::string::npos) << again;
}

// A dashboard that drove the machine leaves it at rest when it ends, not to its watchdog.
TEST_F(DashboardTest, EndingAfterADriveStopsTheMachine)
{
    TestClient client(broker);
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.subscribe(std::string("app2dev/") + kId));
    httplib::Client c("127.0.0.1", port);
    httplib::Result r = post(c, R"({"drive":{"direction":"forward","magnitude":100}})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto sent = [&](const std::string& m) {
        return [m](const std::vector<Received>& all) {
            return std::any_of(all.begin(), all.end(), [&](const Received& x) { return x.payload == m; });
        };
    };
    ASSERT_TRUE(client.wait_for(sent(console::drive_message(console::kForward, 100)), 5s));
    EXPECT_EQ(web->stop(10s), std::optional<int>(0)) << web->output();
    web.reset();
    EXPECT_TRUE(client.wait_for(sent(console::drive_message(console::kForward, 0)), 5s));
}

// Eight pages at most; with eight open, a ninth is told so and commands still go.
TEST_F(DashboardTest, EightPagesAtMostAndCommandsStillAnswered)
{
    // One request first, alone and ended: httplib's own first-use set-up is then done
    // before the streams come at once (ThreadSanitizer cannot see it inside the library).
    {
        httplib::Client warm("127.0.0.1", port);
        warm.set_keep_alive(false);
        ASSERT_TRUE(warm.Get("/style.css"));
    }
    std::atomic<bool> done{false};
    std::atomic<int> open{0};
    std::vector<std::thread> pages;
    for (int i = 0; i < 8; ++i) {
        pages.emplace_back([&] {
            bool counted = false;
            read_events(
                port,
                [&](const std::string& text) {
                    if (!counted && text.find("event: hello") != std::string::npos) {
                        counted = true;
                        ++open;
                    }
                    return done.load();
                },
                30s);
        });
    }
    EXPECT_TRUE(poll_until([&] { return open.load() == 8; }, 10s)) << open.load();
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    int ninth = 0;
    c.Get(
        "/events",
        [&](const httplib::Response& res) {
            ninth = res.status;
            return false;
        },
        [](const char*, size_t) { return false; });
    EXPECT_EQ(ninth, 503);
    httplib::Result r = post(c, R"({"stop":true})");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    done = true;
    for (std::thread& t : pages)
        t.join();
    // Closed pages free their places (once the server sees them gone).
    EXPECT_TRUE(poll_until([&] { return has("event: hello")(read_events(port, has("event: hello"), 2s)); }, 10s));
}

struct RefusedCase {
    const char* name;
    httplib::Headers headers;
    const char* type;
    int status;
};

// Without a token, only this machine's pages may call: a site whose name points at the
// loopback address, or a form that posts plain text, is refused.
TEST_F(DashboardTest, RequestsFromElsewhereAreRefused)
{
    const RefusedCase cases[] = {
        {"foreign host name", {{"Host", "rebound.example:" + std::to_string(port)}}, "application/json", 403},
        {"plain text body", {}, "text/plain", 415},
        {"form body", {}, "application/x-www-form-urlencoded", 415},
    };
    for (const RefusedCase& k : cases) {
        httplib::Client c("127.0.0.1", port);
        c.set_default_headers(k.headers);
        httplib::Result r = post(c, R"({"pin":{"pin":16,"level":1}})", k.type);
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body;
    }
    httplib::Client c("127.0.0.1", port);
    httplib::Result r = c.Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

class DashboardTokenTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(broker.start()); }
    std::vector<std::string> env() const { return broker.daemon_env(); }
    Broker broker;
};

TEST_F(DashboardTokenTest, ListenerOffLoopbackNeedsAToken)
{
    ConsoleRun r = run_console({"--id", kId, "web", "--listen", "0.0.0.0:0"}, env(), 10s);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("--listen 0.0.0.0: not a loopback address; give --token TOKEN"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("dashboard:"), std::string::npos) << r.out;
}

// With a token every request must carry it: in the address, as a bearer, or in the cookie
// the page got with it.
TEST_F(DashboardTokenTest, EveryRequestCarriesTheToken)
{
    Child web(RCNODE_CONSOLE_BINARY, {"--id", kId, "web", "--listen", "127.0.0.1:0", "--token", "t0k3n-xyz"}, env());
    const int port = wait_for_port(web);
    ASSERT_GT(port, 0) << web.output();
    EXPECT_EQ(web.out().find("t0k3n-xyz"), std::string::npos) << "the token is printed: " << web.out();
    struct Case {
        const char* name;
        const char* path;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"no token", "/", {}, 401},
        {"no token, events", "/events", {}, 401},
        {"wrong token", "/?token=t0k3n-xy", {}, 401},
        {"wrong bearer", "/app.js", {{"Authorization", "Bearer nope"}}, 401},
        {"token in the address", "/?token=t0k3n-xyz", {}, 200},
        {"bearer", "/app.js", {{"Authorization", "Bearer t0k3n-xyz"}}, 200},
        {"cookie", "/style.css", {{"Cookie", "a=b; rcnode_token=t0k3n-xyz"}}, 200},
    };
    for (const Case& k : cases) {
        httplib::Client c("127.0.0.1", port);
        httplib::Result r = c.Get(k.path, k.headers);
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body;
    }
    httplib::Client c("127.0.0.1", port);
    httplib::Result r = c.Post("/api/command", R"({"stop":true})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << r->body;
    // The token in the address leaves the page a cookie for its own requests, out of its scripts' reach.
    httplib::Result page = c.Get("/?token=t0k3n-xyz");
    ASSERT_TRUE(page);
    EXPECT_NE(page->get_header_value("Set-Cookie").find("rcnode_token=t0k3n-xyz; Path=/; HttpOnly"), std::string::npos)
        << page->get_header_value("Set-Cookie");
    EXPECT_EQ(web.stop(10s), std::optional<int>(0)) << web.output();
}

// The settings service the dashboard and the daemon ask: a JSON answer with its own code
// for what is not the daemon's request, and a request past 64 KiB refused, not read.
TEST(SettingsServiceTest, AnswersOnlyTheDaemonsRequest)
{
    TempDir dir;
    Child service(RCNODE_SETTINGS_SERVICE, {"--port-file", dir.file("port")}, {});
    int port = 0;
    ASSERT_TRUE(poll_until([&] { return (port = std::atoi(dir.read("port").c_str())) > 0; }, 5s)) << service.output();
    const std::string path = "/api/v1/device/config";
    const std::string id = R"({"device_id":"RC010100000001"})";
    struct Case {
        const char* name;
        const char* method;
        std::string path, body;
        int status;
        const char* answer;
    } cases[] = {
        {"the daemon's request", "POST", path, id, 200, R"("errCode":0,"errMsg":"ok")"},
        {"another path", "POST", "/api/v1/device/other", id, 404, R"({"errCode":404,"errMsg":"not found"})"},
        {"a query", "POST", path + "?x=1", id, 404, R"("errCode":404)"},
        {"GET", "GET", path, "", 405, R"({"errCode":405,"errMsg":"POST only"})"},
        {"PUT", "PUT", path, id, 405, R"("errCode":405)"},
        {"oversized", "POST", path, std::string(65 * 1024, ' ') + id, 400,
         R"({"errCode":400,"errMsg":"incomplete or oversized request"})"},
        {"at the limit", "POST", path, std::string(64 * 1024 - id.size(), ' ') + id, 200, R"("errCode":0)"},
    };
    for (const Case& k : cases) {
        httplib::Client c("127.0.0.1", port);
        httplib::Result r = std::string(k.method) == "GET"   ? c.Get(k.path)
                            : std::string(k.method) == "PUT" ? c.Put(k.path, k.body, "application/json")
                                                             : c.Post(k.path, k.body, "application/json");
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body;
        EXPECT_NE(r->body.find(k.answer), std::string::npos) << k.name << ": " << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << k.name;
    }
    EXPECT_NE(service.output().find("settings: POST /api/v1/device/other HTTP/1.1: not found"), std::string::npos)
        << service.output();
    // A port the service holds is refused to a second one, not shared.
    ConsoleRun second = run_program(RCNODE_SETTINGS_SERVICE, {"--port", std::to_string(port)}, {}, 5s);
    EXPECT_EQ(second.status, 69) << second.out << second.err;
    EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << second.err;
}

}  // namespace
