// rcnode-console web as a user meets it: the page in a headless Chromium against a real
// broker, settings service and daemon on the simulated board; the command API and the
// request checks through a plain HTTP client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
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
#include "web_test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kId = "RC010100000001";

class DashboardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.write("Deviceld.txt", id + "\n");
        root.write("version.conf", "sim-1.0.0\n");
        // The sim's own settings (scripts/sim.sh).
        root.write("settings.conf", "enable_buzzer = true\nwarn_voltage = 11.1\nerr_voltage = 10.5\nshot_speed = 0.7\n");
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
        if (!battery_v.empty())
            env.push_back("RCNODE_SIM_BATTERY_V=" + battery_v);
        if (world)
            env.push_back("RCNODE_SIM_WORLD=on");
        env.push_back("RCNODE_SETTINGS_URL=http://127.0.0.1:" +
                      std::to_string(std::atoi(root.read("settings.port").c_str())) + "/api/v1/device/config");
        daemon = std::make_unique<DaemonProcess>(root.path(), env);
        ASSERT_TRUE(poll_until([&] { return broker.subscriptions("app2dev/" + id) > 0; }, 10s)) << daemon->log_text();
        // The machine's availability, as a daemon that announces it leaves it on the broker.
        ConsoleRun pub = run_program("mosquitto_pub",
                                     {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-u", Broker::kUser, "-P",
                                      Broker::kPassword, "-r", "-t", "dev2app/" + id + "/status", "-m",
                                      R"({"state":"online","model":")" + id.substr(2, 4) +
                                          R"(","version":"sim-1.0.0","since":1797930000})"},
                                     {});
        ASSERT_EQ(pub.status, 0) << pub.err;
        root.write("web.token", std::string(kToken) + "\n");
        ASSERT_EQ(chmod(root.file("web.token").c_str(), 0600), 0);
        web = std::make_unique<Child>(RCNODE_CONSOLE_BINARY,
                                      std::vector<std::string>{"--id", id, "web", "--listen", "127.0.0.1:0", "--token-file",
                                                               root.file("web.token"), "--trace", daemon->trace_path()},
                                      env);
        port = wait_for_port(*web);
        ASSERT_GT(port, 0) << web->output();
        // Commands are offered once the dashboard knows the machine is there.
        ASSERT_TRUE(has(kOnline)(read_events(port, has(kOnline), 10s))) << web->output();
    }

    static constexpr const char* kOnline = "event: machine\ndata: {\"online\":true}";

    void TearDown() override
    {
        // The dashboard ends cleanly on SIGTERM.
        if (web) {
            EXPECT_EQ(web->stop(10s), std::optional<int>(0)) << web->output();
        }
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/?token=" + kToken; }

    // The daemon drops commands for its first seconds: a pin command is sent until it counts.
    ::testing::AssertionResult commands_count()
    {
        std::unique_ptr<httplib::Client> c = dashboard_client(port);
        const double t0 = trace_now();
        if (poll_until(
                [&] {
                    post(*c, R"({"pin":{"pin":16,"level":1}})");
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

    std::string battery_v;  // the sim's own when empty
    bool world = false;  // the outputs move a simulated machine and drain its pack
    std::string id = kId;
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

// On a phone the pad comes first and in view; a held touch drives as a held key does.
TEST_F(DashboardTest, OnAPhoneTheHeldPadDrivesWithoutScrolling)
{
    ASSERT_TRUE(commands_count());
    const char* shot = std::getenv("RCNODE_DASHBOARD_PHONE_SHOT");
    browser_check("phone", shot ? shot : "");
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

// A battery under the change level: the page says so and shows the alarm on.
class DashboardLowBatteryTest : public DashboardTest {
protected:
    DashboardLowBatteryTest() { battery_v = "10.4"; }
};

TEST_F(DashboardLowBatteryTest, TheBannerAndTheAlarmShowIt) { browser_check("battery"); }

// With the simulated world on: a drive forward and a left turn from the page move the
// top view's pose forward and turn its heading, and the voltage falls while it drives
// (RCNODE_DASHBOARD_WORLD_SHOT: the picture after the drive).
class DashboardWorldTest : public DashboardTest {
protected:
    DashboardWorldTest() { world = true; }
};

TEST_F(DashboardWorldTest, TheTopViewFollowsADriveAndTheBatteryFallsWhileDriving)
{
    ASSERT_TRUE(commands_count());
    const char* shot = std::getenv("RCNODE_DASHBOARD_WORLD_SHOT");
    browser_check("world", shot ? shot : "");
}

TEST_F(DashboardWorldTest, OnAPhoneTheTopViewIsBelowThePad)
{
    ASSERT_TRUE(commands_count());
    const char* shot = std::getenv("RCNODE_DASHBOARD_WORLD_PHONE_SHOT");
    browser_check("world-phone", shot ? shot : "");
}

// The pan-tilt head's top view is a gauge of its angles, which the pad turns.
class DashboardWorldHeadTest : public DashboardTest {
protected:
    DashboardWorldHeadTest()
    {
        world = true;
        id = "RC040100000001";
    }
};

TEST_F(DashboardWorldHeadTest, TheGaugeFollowsPanAndTilt)
{
    ASSERT_TRUE(commands_count());
    const char* shot = std::getenv("RCNODE_DASHBOARD_WORLD_HEAD_SHOT");
    browser_check("world-head", shot ? shot : "");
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
    std::unique_ptr<httplib::Client> c = dashboard_client(port);
    const CommandCase cases[] = {
        {"direction", R"({"drive":{"direction":"up","magnitude":100}})", 400,
         "send drive: up is not forward, reverse, left or right"},
        {"magnitude", R"({"drive":{"direction":"forward","magnitude":256}})", 400,
         "send drive: VAL 256 is not a number from 0 to 255"},
        {"fraction", R"({"drive":{"direction":"forward","magnitude":1.5}})", 400, "1.5 is not a number"},
        {"magnitude that moves nothing", R"({"drive":{"direction":"forward","magnitude":230}})", 400,
         "send drive: VAL 230 moves nothing on the car 0101 forward (it moves at "},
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
        httplib::Result r = post(*c, k.body);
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
    const std::string first = read_events(port, has(R"("warn_voltage":11.1,"err_voltage":10.5)"), 10s);
    EXPECT_NE(first.find(R"(event: thresholds)"), std::string::npos) << first;
    EXPECT_NE(first.find(R"("warn_voltage":11.1,"err_voltage":10.5)"), std::string::npos) << first;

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
    std::unique_ptr<httplib::Client> c = dashboard_client(port);
    httplib::Result r = post(*c, R"({"drive":{"direction":"forward","magnitude":100}})");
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

// While the machine is offline nothing but a stop is sent, and the page is told so; when
// it is back, commands go again.
TEST_F(DashboardTest, CommandsAreRefusedWhileTheMachineIsOffline)
{
    TestClient client(broker);
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.subscribe(std::string("app2dev/") + kId));
    const std::string status = std::string("dev2app/") + kId + "/status";
    ASSERT_TRUE(client.publish(status, R"({"state":"offline","model":"0101"})", true));
    const std::string offline = "event: machine\ndata: {\"online\":false}";
    ASSERT_TRUE(has(offline)(read_events(port, has(offline), 5s)));
    std::unique_ptr<httplib::Client> c = dashboard_client(port);
    for (const char* body : {R"({"pin":{"pin":16,"level":1}})", R"({"drive":{"direction":"forward","magnitude":100}})"}) {
        httplib::Result r = post(*c, body);
        ASSERT_TRUE(r) << body;
        EXPECT_EQ(r->status, 409) << body << ": " << r->body;
        EXPECT_EQ(r->body, R"({"error":"machine offline — not sent"})") << body;
    }
    // A stop goes all the same: in doubt the machine stops.
    httplib::Result stop = post(*c, R"({"stop":true})");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200) << stop->body;
    EXPECT_NE(stop->body.find(R"("note":"machine offline")"), std::string::npos) << stop->body;
    const std::string rest = console::drive_message(console::kForward, 0);
    ASSERT_TRUE(client.wait_for(
        [&](const std::vector<Received>& all) {
            return std::any_of(all.begin(), all.end(), [&](const Received& m) { return m.payload == rest; });
        },
        5s));
    // Published in order: nothing but the stop's messages came.
    for (const Received& m : client.messages())
        EXPECT_NE(m.payload.find(R"("val":0},"pin_setctrl":{}})"), std::string::npos) << m.payload;
    ASSERT_TRUE(client.publish(status, R"({"state":"online","model":"0101"})", true));
    ASSERT_TRUE(has(kOnline)(read_events(port, has(kOnline), 5s)));
    httplib::Result r = post(*c, R"({"pin":{"pin":16,"level":1}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
}

// Eight pages of one client at most; with eight open, a ninth is told so and commands still go.
TEST_F(DashboardTest, EightPagesAtMostAndCommandsStillAnswered)
{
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
    std::unique_ptr<httplib::Client> c = dashboard_client(port);
    c->set_read_timeout(5, 0);
    int ninth = 0;
    c->Get(
        "/events",
        [&](const httplib::Response& res) {
            ninth = res.status;
            return false;
        },
        [](const char*, size_t) { return false; });
    EXPECT_EQ(ninth, 503);
    httplib::Result r = post(*dashboard_client(port), R"({"stop":true})");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    done = true;
    for (std::thread& t : pages)
        t.join();
    // Closed pages free their places (once the server sees them gone: within a second).
    EXPECT_TRUE(poll_until([&] { return has("event: hello")(read_events(port, has("event: hello"), 2s)); }, 3s));
}

// A plain TCP connection to the dashboard, for what no well-behaved client sends.
class RawConnection {
public:
    explicit RawConnection(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    bool ok() const { return fd_ >= 0; }
    bool send_text(const std::string& t) { return ::send(fd_, t.data(), t.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(t.size()); }
    // True once the server has closed its end (what it said before is read and dropped).
    bool closed_by_server()
    {
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return true;
            if (n < 0)
                return false;
        }
    }

private:
    int fd_ = -1;
};

// Sixteen connections that send their headers a byte at a time and 400 event streams
// asked for at once hold no command up: it is answered within a second, and the slow
// senders are put out when their whole request is late, though each byte came in time.
TEST_F(DashboardTest, CommandsAnsweredWhileSlowHeadersAndStreamsHoldTheServer)
{
    ASSERT_TRUE(commands_count());
    std::vector<std::unique_ptr<RawConnection>> slow, streams;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(slow.back()->ok());
        ASSERT_TRUE(slow.back()->send_text("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    const auto slow_start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done.load()) {
            for (auto& c : slow)
                c->send_text("X");
            std::this_thread::sleep_for(200ms);
        }
    });
    const std::string ask = std::string("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") + kToken +
                            "\r\n\r\n";
    for (int i = 0; i < 400; ++i) {
        streams.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(streams.back()->ok()) << i;
        ASSERT_TRUE(streams.back()->send_text(ask)) << i;
    }
    const auto t0 = std::chrono::steady_clock::now();
    httplib::Result r = post(*dashboard_client(port), R"({"pin":{"pin":16,"level":0}})");
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_LT(took, 1s) << std::chrono::duration<double>(took).count() << " s";
    // The whole request has 5 s; the trickle would go on for ever.
    EXPECT_TRUE(poll_until(
        [&] { return std::all_of(slow.begin(), slow.end(), [](auto& c) { return c->closed_by_server(); }); }, 8s, 50ms));
    EXPECT_GT(std::chrono::steady_clock::now() - slow_start, 4s);
    done = true;
    trickle.join();
}

struct RefusedCase {
    const char* name;
    httplib::Headers headers;
    const char* type;
    int status;
};

// Only this machine's pages with the token may call: a site whose name points at the
// loopback address, a form that posts plain text, a request without the token, are refused.
TEST_F(DashboardTest, RequestsFromElsewhereAreRefused)
{
    const std::string bearer = std::string("Bearer ") + kToken;
    const RefusedCase cases[] = {
        {"foreign host name",
         {{"Host", "rebound.example:" + std::to_string(port)}, {"Authorization", bearer}},
         "application/json",
         403},
        {"plain text body", {{"Authorization", bearer}}, "text/plain", 415},
        {"form body", {{"Authorization", bearer}}, "application/x-www-form-urlencoded", 415},
        {"no token", {}, "application/json", 401},
    };
    for (const RefusedCase& k : cases) {
        httplib::Client c("127.0.0.1", port);
        c.set_default_headers(k.headers);
        httplib::Result r = post(c, R"({"pin":{"pin":16,"level":1}})", k.type);
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body;
    }
    httplib::Result r = dashboard_client(port)->Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// The page offers what the model has, from its record: a pad only where it drives, with
// the vals that move it, and buttons for the alarm's outputs, the shot, or every output
// of a model worked by hand.
TEST(DashboardModelsTest, TheHelloOffersTheModelsOwnControls)
{
    Broker broker;
    ASSERT_TRUE(broker.start());
    TempDir dir;
    dir.write("token", std::string(kToken) + "\n");
    ASSERT_EQ(chmod(dir.file("token").c_str(), 0600), 0);
    struct Case {
        const char* id;
        std::vector<const char*> in, out;  // parts the hello has and has not
    } cases[] = {
        {"RC010100000001",
         {R"("drive":true)", R"("ranges":{"forward":[)", R"("label":"warning lamp")", R"("label":"buzzer")"},
         {R"("label":"shot")", R"("label":"pin 5")"}},
        {"RC020100000001", {R"("drive":false)", R"("label":"pin 2")", R"("label":"pin 21")", R"("label":"battery lamp")"},
         {R"("ranges")", R"("label":"shot")"}},
        {"RC020200000001", {R"("drive":true)", R"({"pin":27,"label":"shot"})", R"("drive_keys":"right track")"},
         {R"("label":"pin 5")"}},
        {"RC040100000001", {R"("drive_keys":"tilt","turn_keys":"pan")", R"("swap_turn":true)"}, {R"("label":"shot")"}},
    };
    for (const Case& k : cases) {
        Child web(RCNODE_CONSOLE_BINARY, {"--id", k.id, "web", "--listen", "127.0.0.1:0", "--token-file", dir.file("token")},
                  broker.daemon_env());
        const int port = wait_for_port(web);
        ASSERT_GT(port, 0) << web.output();
        const std::string events = read_events(port, has("event: hello"), 5s);
        const std::string hello = events.substr(0, events.find('\n', events.find("event: hello") + 13));
        for (const char* part : k.in)
            EXPECT_NE(hello.find(part), std::string::npos) << k.id << " lacks " << part << "\n" << hello;
        for (const char* part : k.out)
            EXPECT_EQ(hello.find(part), std::string::npos) << k.id << " has " << part << "\n" << hello;
        EXPECT_EQ(web.stop(10s), std::optional<int>(0)) << web.output();
    }
}

class DashboardTokenTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(broker.start()); }
    std::vector<std::string> env() const { return broker.daemon_env(); }
    // The dashboard's printed address and its port, once it has printed them.
    static int started(const Child& web, std::string& address)
    {
        const int port = wait_for_port(web);
        const std::string out = web.out();
        const size_t at = out.find("dashboard: ");
        address = at == std::string::npos ? "" : out.substr(at + 11, out.find('\n', at) - at - 11);
        return port;
    }
    Broker broker;
    TempDir dir;
};

// Every request carries the token: as a bearer, in the cookie, or once in the address,
// which is answered with the cookie and the address without it.
TEST_F(DashboardTokenTest, EveryRequestCarriesTheToken)
{
    dir.write("token", "t0k3n-xyz\n");
    ASSERT_EQ(chmod(dir.file("token").c_str(), 0600), 0);
    Child web(RCNODE_CONSOLE_BINARY, {"--id", kId, "web", "--listen", "127.0.0.1:0", "--token-file", dir.file("token")},
              env());
    std::string address;
    const int port = started(web, address);
    ASSERT_GT(port, 0) << web.output();
    EXPECT_EQ(address, "http://127.0.0.1:" + std::to_string(port) + "/?token=t0k3n-xyz");
    struct Case {
        const char* name;
        const char* path;
        httplib::Headers headers;
        int status;
        const char* location;  // of a redirect
    } cases[] = {
        {"no token", "/", {}, 401, ""},
        {"no token, events", "/events", {}, 401, ""},
        {"wrong token", "/?token=t0k3n-xy", {}, 401, ""},
        {"longer token", "/?token=t0k3n-xyzz", {}, 401, ""},
        {"wrong bearer", "/app.js", {{"Authorization", "Bearer nope"}}, 401, ""},
        {"wrong cookie", "/app.js", {{"Cookie", "rcnode_token=t0k3n"}}, 401, ""},
        {"token in the address", "/?token=t0k3n-xyz", {}, 302, "/"},
        {"other parameters stay", "/?a=1&token=t0k3n-xyz&b=2", {}, 302, "/?a=1&b=2"},
        {"no redirect to another site", "//example.com/?token=t0k3n-xyz", {}, 404, ""},
        {"bearer", "/app.js", {{"Authorization", "Bearer t0k3n-xyz"}}, 200, ""},
        {"cookie", "/style.css", {{"Cookie", "a=b; rcnode_token=t0k3n-xyz"}}, 200, ""},
        {"no such page", "/etc/passwd", {{"Authorization", "Bearer t0k3n-xyz"}}, 404, ""},
    };
    for (const Case& k : cases) {
        httplib::Client c("127.0.0.1", port);
        httplib::Result r = c.Get(k.path, k.headers);
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body;
        if (k.status == 302) {
            EXPECT_EQ(r->get_header_value("Location"), k.location) << k.name;
            EXPECT_EQ(r->get_header_value("Set-Cookie"), "rcnode_token=t0k3n-xyz; Path=/; HttpOnly; SameSite=Strict")
                << k.name;
        }
    }
    httplib::Client c("127.0.0.1", port);
    httplib::Result r = c.Post("/api/command", R"({"stop":true})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << r->body;
    EXPECT_EQ(web.stop(10s), std::optional<int>(0)) << web.output();
}

// Where the token comes from, and the file a new one is kept in.
TEST_F(DashboardTokenTest, TheTokenIsGivenOrMadeAndKeptInAFileOfItsUser)
{
    struct Case {
        const char* name;
        std::vector<std::string> args, env;
        const char* token;  // nullptr: a new one, 48 hex digits
        bool file_kept;  // the token's file stays after the end (the user named it)
        const char* warning;
    } cases[] = {
        {"made for this run", {}, {}, nullptr, false, ""},
        {"made into the named file", {"--token-file", dir.file("new.token")}, {}, nullptr, true, ""},
        {"from the environment", {}, {"RCNODE_WEB_TOKEN=from-env-1"}, "from-env-1", false, ""},
        {"on the command line", {"--token", "from-args-1"}, {}, "from-args-1", false, "--token shows in ps"},
    };
    for (const Case& k : cases) {
        std::vector<std::string> args{"--id", kId, "web", "--listen", "127.0.0.1:0"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        std::vector<std::string> e = env();
        e.insert(e.end(), k.env.begin(), k.env.end());
        Child web(RCNODE_CONSOLE_BINARY, args, e);
        std::string address;
        ASSERT_GT(started(web, address), 0) << k.name << ": " << web.output();
        const std::string token = address.substr(address.find("?token=") + 7);
        if (k.token) {
            EXPECT_EQ(token, k.token) << k.name;
        } else {
            EXPECT_EQ(token.size(), 48u) << k.name << ": " << address;
            EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << k.name << ": " << address;
        }
        const std::string out = web.out();
        const size_t at = out.find("dashboard token file: ");
        std::string file = at == std::string::npos ? "" : out.substr(at + 22, out.find('\n', at) - at - 22);
        if (k.file_kept)
            file = dir.file("new.token");
        if (!k.token) {
            struct stat st{};
            ASSERT_EQ(stat(file.c_str(), &st), 0) << k.name << ": " << out;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << k.name;
            EXPECT_EQ(read_file(file), token + "\n") << k.name;
        } else {
            EXPECT_EQ(at, std::string::npos) << k.name << ": " << out;
        }
        EXPECT_EQ(out.find(token), out.rfind(token)) << k.name << ": printed once\n" << out;
        EXPECT_NE(web.output().find(k.warning), std::string::npos) << k.name << ": " << web.output();
        EXPECT_EQ(web.stop(10s), std::optional<int>(0)) << k.name << ": " << web.output();
        if (!k.token) {
            EXPECT_EQ(access(file.c_str(), F_OK) == 0, k.file_kept) << k.name << ": " << file;
        }
    }
}

// A token file others can read, a link, or one without a token is refused by name.
TEST_F(DashboardTokenTest, AnUnsafeOrEmptyTokenFileIsRefused)
{
    dir.write("open.token", "abc\n");
    ASSERT_EQ(chmod(dir.file("open.token").c_str(), 0644), 0);
    dir.write("real.token", "abc\n");
    ASSERT_EQ(chmod(dir.file("real.token").c_str(), 0600), 0);
    ASSERT_EQ(symlink(dir.file("real.token").c_str(), dir.file("link.token").c_str()), 0);
    dir.write("empty.token", "\n");
    ASSERT_EQ(chmod(dir.file("empty.token").c_str(), 0600), 0);
    const struct {
        const char* file;
        const char* error;
    } cases[] = {
        {"open.token", "other users can reach it (chmod 600)"},
        {"link.token", "Too many levels of symbolic links"},
        {"empty.token", "its first line is not a token"},
    };
    for (const auto& k : cases) {
        ConsoleRun r = run_console({"--id", kId, "web", "--listen", "127.0.0.1:0", "--token-file", dir.file(k.file)},
                                   env(), 10s);
        EXPECT_EQ(r.status, 2) << k.file << ": " << r.out << r.err;
        EXPECT_NE(r.err.find("--token-file " + dir.file(k.file) + ": " + k.error), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("dashboard:"), std::string::npos) << r.out;
    }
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
