// The fleet as the dashboard sees it on one broker: a few daemons on the simulated board,
// the fleet list, /metrics checked by promtool, and a real Prometheus that scrapes it with
// the documented configuration and rules.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "support/daemon.h"
#include "web_test_support.h"

namespace {

// Characters 2 to 5 of the id are the model, so RC020100000002 is a 0201; SetUp cuts it out to
// build the labels it looks for.
struct Machine {
    const char* id;
    const char* battery;  // volts; the sim's own settings warn under 11.1, change under 10.5
};
// The second machine's 10.9 V lies between the two levels, so it is the one the tests expect a
// warning for; the others sit above both.
constexpr Machine kFleet[] = {
    {"RC010100000001", "12.0"},
    {"RC020100000002", "10.9"},
    {"RC030100000003", "12.0"},
};

std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Returns the text unchanged, with no sign of it, when from does not occur. from must not be
// empty, as an empty pattern is found at every position.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text because to may contain from: rcnode-rules.yml
    // becomes a path ending in rcnode-rules.yml, which would otherwise be found again without end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A loopback port nothing listens on at the moment.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The zeroed address asked bind for port 0, which makes the system pick an unused one;
    // getsockname reads back which.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Starts the parts in the order they depend on one another: broker, settings service, a daemon for
// each machine, then the dashboard. A test body runs once /metrics shows them all. A derived
// fixture picks other machines by filling fleet in its constructor, which runs before SetUp.
class FleetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (fleet.empty())
            fleet.assign(std::begin(kFleet), std::end(kFleet));
        // These levels decide the expected alarms: 10.9 V is under 11.1 but not under 10.5, a
        // warning, while 10.4 V is under both.
        dir.write("settings.conf", "enable_buzzer = true\nwarn_voltage = 11.1\nerr_voltage = 10.5\nshot_speed = 0.7\n");
        ASSERT_TRUE(broker.start());
        service = std::make_unique<Child>(
            RCNODE_SETTINGS_SERVICE,
            std::vector<std::string>{"--port-file", dir.file("settings.port"), "--settings", dir.file("settings.conf")},
            std::vector<std::string>{});
        // atoi gives 0 for text without a number, so this waits until the file holds a port; the
        // URL below would otherwise carry port 0.
        ASSERT_TRUE(poll_until([&] { return std::atoi(dir.read("settings.port").c_str()) > 0; }, 5s));
        const std::string url = "RCNODE_SETTINGS_URL=http://127.0.0.1:" +
                                std::to_string(std::atoi(dir.read("settings.port").c_str())) + "/api/v1/device/config";
        for (const Machine& m : fleet) {
            // Added before its files are written, so roots.size() counts from 1 below and the
            // thermal values differ: 44250, 44500, 44750.
            roots.push_back(std::make_unique<TempDir>());
            roots.back()->write("Deviceld.txt", std::string(m.id) + "\n");
            roots.back()->write("version.conf", "sim-1.0.0\n");
            roots.back()->write("thermal", std::to_string(44000 + 250 * roots.size()) + "\n");
            std::vector<std::string> env = broker.daemon_env();
            env.insert(env.end(), {url, "RCNODE_MQTT_STATUS=on", std::string("RCNODE_SIM_BATTERY_V=") + m.battery,
                                   "RCNODE_THERMAL_PATH=" + roots.back()->file("thermal")});
            daemons.push_back(std::make_unique<DaemonProcess>(roots.back()->path(), env));
        }
        dir.write("web.token", std::string(kToken) + "\n");
        dir.write("scrape.token", "scrape-0123456789\n");
        ASSERT_EQ(chmod(dir.file("web.token").c_str(), 0600), 0);
        ASSERT_EQ(chmod(dir.file("scrape.token").c_str(), 0600), 0);
        std::vector<std::string> env = broker.daemon_env();
        env.push_back(url);
        // Port 0 leaves the choice to the system, and wait_for_port supplies the number. Without
        // --id the dashboard serves the whole fleet.
        web = std::make_unique<Child>(RCNODE_CONSOLE_BINARY,
                                      std::vector<std::string>{"web", "--listen", "127.0.0.1:0",
                                                               "--token-file", dir.file("web.token"),
                                                               "--scrape-token-file", dir.file("scrape.token")},
                                      env);
        port = wait_for_port(*web);
        ASSERT_GT(port, 0) << web->output();
        // Every machine reporting, the judged ones with their thresholds.
        ASSERT_TRUE(poll_until(
            [&] {
                // One fetch for each try, so the machines are judged on the same answer. A failed
                // fetch is an empty string and counts as not ready.
                const std::string m = metrics();
                for (const Machine& x : fleet) {
                    const std::string labels = std::string("{id=\"") + x.id + "\",model=\"" + std::string(x.id, 2, 4) + "\"} ";
                    if (m.find("rcnode_online" + labels + "1") == std::string::npos ||
                        m.find("rcnode_battery_volts" + labels) == std::string::npos)
                        return false;
                    const std::string model(x.id, 2, 4);
                    // Other models are not waited on here: the boat, for one, has no alarm, and
                    // its warning level would not come before the timeout. Tests that expect a
                    // warning need this wait, as the alarm stays empty until the thresholds are
                    // in.
                    if ((model == "0101" || model == "0201") &&
                        m.find("rcnode_battery_warning_volts" + labels + "11.1") == std::string::npos)
                        return false;
                }
                return true;
            },
            60s, 200ms))  // a dozen daemons under ThreadSanitizer on a loaded machine
            << metrics() << web->output() << "\n--- the settings service (" << service->state() << ")\n"
            << service->output();
    }

    void TearDown() override
    {
        // gtest runs TearDown even after a SetUp that failed, when web may still be null.
        if (web) {
            EXPECT_EQ(web->stop(10s), std::optional<int>(0)) << web->output();
        }
    }

    // A drive page's stream of that machine, until its first report.
    std::string read_events_of(const std::string& id)
    {
        // The stream does not end by itself: the receiver returns false to cancel it, and Get's
        // result is dropped because a cancelled request counts as failed. The search covers all
        // text so far, since the marker may be split between chunks.
        auto c = dashboard_client(port);
        c->set_read_timeout(10, 0);
        std::string got;
        c->Get(("/events?id=" + id).c_str(), [&](const char* data, size_t n) {
            got.append(data, n);
            return got.find("event: telemetry") == std::string::npos;
        });
        return got;
    }

    std::string metrics()
    {
        // Any failure gives an empty string, so callers can search the text and try again. The
        // token must match the one SetUp writes to scrape.token.
        httplib::Client c("127.0.0.1", port);
        c.set_default_headers({{"Authorization", "Bearer scrape-0123456789"}});
        httplib::Result r = c.Get("/metrics");
        return r && r->status == 200 ? r->body : "";
    }

    std::vector<Machine> fleet;  // kFleet when left empty
    // Destruction runs from the bottom up, so the dashboard and the daemons go before the
    // directories and the broker they were given.
    TempDir dir;
    Broker broker;
    std::unique_ptr<Child> service;
    std::vector<std::unique_ptr<TempDir>> roots;
    std::vector<std::unique_ptr<DaemonProcess>> daemons;
    std::unique_ptr<Child> web;
    int port = 0;
};

// The list has each machine with its model, state, battery and alarm; /metrics is in the
// format promtool takes, behind the operator's token or the scrape token (for it alone).
TEST_F(FleetTest, TheListAndTheMetricsHoldEveryMachine)
{
    httplib::Result list = dashboard_client(port)->Get("/api/fleet");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->status, 200) << list->body;
    // Parts that span several members pin their order too. The warning is the tank's, and the
    // version is the line from version.conf without its line feed.
    for (const char* part : {R"("id":"RC010100000001","model":"0101","name":"car 0101","state":"online","online":true)",
                             R"("name":"tank 0201")", R"("V":10.9)", R"("alarm":"warning","version":"sim-1.0.0")",
                             R"("name":"boat 0301")", R"("stale_after":10)"})
        EXPECT_NE(list->body.find(part), std::string::npos) << part << "\n" << list->body;

    const std::string m = metrics();
    // promtool reads the metrics from standard input, hence the file and a shell to redirect it.
    dir.write("metrics.txt", m);
    ConsoleRun check = run_program("/bin/sh", {"-c", "promtool check metrics < " + dir.file("metrics.txt")}, {}, 10s);
    EXPECT_EQ(check.status, 0) << check.out << check.err << "\n" << m;
    // The count of 0 streams holds because none has been opened yet, so the metrics must be
    // fetched before the read_events_of calls below. The age varies, so its part stops at the
    // space before the number.
    for (const char* part : {"# TYPE rcnode_battery_volts gauge", R"(rcnode_battery_volts{id="RC020100000002",model="0201"} 10.9)",
                             "# TYPE rcnode_dashboard_commands_sent_total counter", "rcnode_dashboard_event_streams 0",
                             R"(rcnode_report_age_seconds{id="RC030100000003",model="0301"} )"})
        EXPECT_NE(m.find(part), std::string::npos) << part << "\n" << m;

    // Started without --id: the fleet page first, and a drive page for any machine.
    const std::unique_ptr<httplib::Client> c = dashboard_client(port);
    httplib::Result start = c->Get("/");
    ASSERT_TRUE(start);
    EXPECT_NE(start->body.find("<title>rcnode fleet</title>"), std::string::npos) << start->body;
    httplib::Result drive = c->Get("/?id=RC020100000002");
    ASSERT_TRUE(drive);
    EXPECT_NE(drive->body.find("<title>rcnode dashboard</title>"), std::string::npos) << drive->body;
    for (const Machine& x : kFleet) {
        const std::string events = read_events_of(x.id);
        EXPECT_NE(events.find(std::string(R"({"id":")") + x.id + "\""), std::string::npos) << events;
        EXPECT_NE(events.find("event: telemetry"), std::string::npos) << x.id << "\n" << events;
    }
    httplib::Result sent = c->Post("/api/command?id=RC030100000003", R"({"stop":true})", "application/json");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 200) << sent->body;
    EXPECT_EQ(sent->body.find("offline"), std::string::npos) << sent->body;
    // With no id in the query and none on the command line there is no machine to stream.
    httplib::Result none = c->Get("/events");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404) << none->body;

    // An empty auth sends no header at all. The last row's token is the right one less its final
    // character, so a comparison by prefix would be caught.
    struct Case {
        const char* name;
        const char* path;
        const char* auth;
        int status;
    } cases[] = {
        {"no token", "/metrics", "", 401},
        {"the operator's token", "/metrics", "Bearer t0k3n-for-the-tests", 200},
        {"the scrape token elsewhere", "/api/fleet", "Bearer scrape-0123456789", 401},
        {"the scrape token on the page", "/", "Bearer scrape-0123456789", 401},
        {"a wrong scrape token", "/metrics", "Bearer scrape-012345678", 401},
    };
    for (const Case& k : cases) {
        httplib::Client c("127.0.0.1", port);
        httplib::Headers h;
        if (*k.auth)
            h.emplace("Authorization", k.auth);
        httplib::Result r = c.Get(k.path, h);
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body;
    }
}

// A real Prometheus with the documented scrape configuration and alert rules (only the
// token file, the address and the intervals changed) gets each machine's battery series,
// and the battery alert stands for the machine under its warning level.
TEST_F(FleetTest, ARealPrometheusScrapesEveryMachinesBattery)
{
    const std::string docs = std::string(RCNODE_SOURCE_DIR) + "/docs/";
    ConsoleRun rules = run_program("/usr/bin/promtool", {"check", "rules", docs + "rcnode-rules.yml"}, {}, 10s);
    ASSERT_EQ(rules.status, 0) << rules.out << rules.err;
    std::string config = slurp(docs + "prometheus.yml");
    // The replacements look for the text as docs/prometheus.yml has it and pass over a miss in
    // silence, so a change to the token path, address, interval or rules name there has to be made
    // here too.
    config = replaced(config, "/etc/prometheus/rcnode-scrape.token", dir.file("scrape.token"));
    config = replaced(config, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(port));
    config = replaced(config, "15s", "1s");
    // Prometheus resolves a relative rule file against the directory of its configuration, here
    // the temporary one, so the name becomes the path under docs.
    config = replaced(config, "rcnode-rules.yml", docs + "rcnode-rules.yml");
    dir.write("prometheus.yml", config);
    // promtool names the mistake in a bad configuration; without this step it would show up as a
    // timeout in the polls below.
    ConsoleRun checked = run_program("/usr/bin/promtool", {"check", "config", dir.file("prometheus.yml")}, {}, 10s);
    ASSERT_EQ(checked.status, 0) << checked.out << checked.err << config;

    const int prom_port = free_port();
    Child prometheus("/usr/bin/prometheus",
                     {"--config.file=" + dir.file("prometheus.yml"), "--storage.tsdb.path=" + dir.file("tsdb"),
                      "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
                     {});
    httplib::Client q("127.0.0.1", prom_port);
    std::string answer;
    EXPECT_TRUE(poll_until(
        [&] {
            // Until Prometheus listens and has scraped, the request fails or the result lacks an
            // id, and either leads to another try.
            httplib::Result r = q.Get("/api/v1/query?query=rcnode_battery_volts");
            answer = r ? r->body : "";
            for (const Machine& m : fleet) {
                if (answer.find(std::string("\"id\":\"") + m.id + "\"") == std::string::npos)
                    return false;
            }
            return true;
        },
        30s, 250ms))
        << answer << "\n" << prometheus.output();
    EXPECT_NE(answer.find(R"("value":[)"), std::string::npos) << answer;
    std::string alerts;
    EXPECT_TRUE(poll_until(
        [&] {
            // This endpoint lists pending alerts as well as firing ones, and either will do here.
            httplib::Result r = q.Get("/api/v1/alerts");
            alerts = r ? r->body : "";
            return alerts.find("RcnodeBatteryLow") != std::string::npos;
        },
        15s, 250ms))
        << alerts;
    // The whole answer is searched, so a different alert on the first car would fail the second
    // check as well.
    EXPECT_NE(alerts.find(R"("id":"RC020100000002")"), std::string::npos) << alerts;
    EXPECT_EQ(alerts.find(R"("id":"RC010100000001")"), std::string::npos) << alerts;
}

// A settings service that is not there yet when the dashboard first asks: the dashboard says
// why, asks again, and judges the battery once the service answers.
TEST(FleetThresholdsTest, ASettingsServiceThatComesLateIsAskedAgain)
{
    TempDir dir;
    Broker broker;
    ASSERT_TRUE(broker.start());
    // Chosen up front because the daemon and the dashboard get the URL now, while the service
    // starts on this port much later.
    const int service_port = free_port();
    const std::string url =
        "RCNODE_SETTINGS_URL=http://127.0.0.1:" + std::to_string(service_port) + "/api/v1/device/config";
    TempDir root;
    root.write("Deviceld.txt", "RC020100000002\n");
    root.write("version.conf", "sim-1.0.0\n");
    std::vector<std::string> env = broker.daemon_env();
    env.insert(env.end(), {url, "RCNODE_MQTT_STATUS=on", "RCNODE_SIM_BATTERY_V=10.9"});
    DaemonProcess daemon(root.path(), env);
    dir.write("web.token", std::string(kToken) + "\n");
    ASSERT_EQ(chmod(dir.file("web.token").c_str(), 0600), 0);
    std::vector<std::string> web_env = broker.daemon_env();
    web_env.push_back(url);
    Child web(RCNODE_CONSOLE_BINARY, {"web", "--listen", "127.0.0.1:0", "--token-file", dir.file("web.token")}, web_env);
    const int port = wait_for_port(web);
    ASSERT_GT(port, 0) << web.output();
    // This line shows that the first ask has failed. A service started sooner could answer it, and
    // the retry would go untested.
    ASSERT_TRUE(poll_until([&] { return web.output().find("no alarm thresholds for RC020100000002") != std::string::npos; },
                           30s, 100ms))
        << web.output();
    auto fleet = [&] {
        httplib::Result r = dashboard_client(port)->Get("/api/fleet");
        return r ? r->body : std::string();
    };
    // 10.9 V would be a warning, but without thresholds to compare with the alarm is an empty
    // string.
    EXPECT_NE(fleet().find(R"("alarm":"")"), std::string::npos) << fleet();
    // A drive page open meanwhile: its first ask is missed too.
    std::mutex mutex;
    // Filled by the page thread and read by this one through seen, both under mutex.
    std::string events;
    std::thread page([&] {
        auto c = dashboard_client(port);
        c->set_read_timeout(30, 0);
        c->Get("/events?id=RC020100000002", [&](const char* data, size_t n) {
            std::lock_guard<std::mutex> lock(mutex);
            events.append(data, n);
            return events.find("event: thresholds") == std::string::npos;
        });
    });
    auto seen = [&](const char* what) {
        std::lock_guard<std::mutex> lock(mutex);
        return events.find(what) != std::string::npos;
    };
    // Reports have to reach the page while the service is still absent.
    EXPECT_TRUE(poll_until([&] { return seen("event: telemetry"); }, 20s, 50ms));

    dir.write("settings.conf", "warn_voltage = 11.1\nerr_voltage = 10.5\n");
    Child service(RCNODE_SETTINGS_SERVICE,
                  {"--port", std::to_string(service_port), "--settings", dir.file("settings.conf")}, {});
    // Nothing is restarted: the list and the stream already open both have to get the thresholds
    // from the dashboard's own retry.
    EXPECT_TRUE(poll_until([&] { return fleet().find(R"("alarm":"warning")") != std::string::npos; }, 20s, 100ms))
        << fleet() << "\n" << web.output() << service.output();
    EXPECT_TRUE(poll_until([&] { return seen(R"("warn_voltage":11.1)"); }, 20s, 50ms)) << web.output();
    // The thresholds event ends the thread's request, so the stream is closed before the dashboard
    // is told to stop.
    page.join();
    EXPECT_EQ(web.stop(10s), std::optional<int>(0)) << web.output();
}

// A dozen machines of every model, one of them gone offline, two with a low battery: the
// fleet page lists them, filters, sorts, and opens the served machine's drive page.
// scripts/dashboard_shot.sh sets RCNODE_FLEET_SHOT to docs/dashboard-fleet.png.
class FleetPageTest : public FleetTest {
protected:
    FleetPageTest()
    {
        // The order counts: daemons follows it, and the test ends index 9, RC040100000010. The low
        // ones are RC020100000004 at 10.9 V, between the levels, and RC010100000011 at 10.4 V,
        // under both.
        fleet = {{"RC010100000001", "12.1"}, {"RC010100000002", "11.9"}, {"RC010200000003", "12.0"},
                 {"RC020100000004", "10.9"}, {"RC020100000005", "12.2"}, {"RC020200000006", "11.8"},
                 {"RC030100000007", "12.0"}, {"RC030100000008", "11.7"}, {"RC040100000009", "12.3"},
                 {"RC040100000010", "12.0"}, {"RC010100000011", "10.4"}, {"RC010200000012", "12.0"}};
    }
};

TEST_F(FleetPageTest, TheFleetPageListsFiltersSortsAndOpensTheDrivePage)
{
    // One machine ends: it says so on its status topic as it goes.
    daemons[9]->signal(SIGTERM);
    // (Its exit status is the daemon's own tests' concern.)
    ASSERT_TRUE(daemons[9]->wait_exit(10s).has_value()) << daemons[9]->stderr_text();
    // The page is opened once the dashboard knows of the departure, so it has its offline machine
    // from the first load.
    ASSERT_TRUE(poll_until([&] { return metrics().find(R"(rcnode_online{id="RC040100000010",model="0401"} 0)") != std::string::npos; },
                           10s, 100ms))
        << metrics();
    // Unset and empty count the same: the script gets a dash in place of a path.
    const char* shot = std::getenv("RCNODE_FLEET_SHOT");
    ConsoleRun r = run_program(RCNODE_TEST_PYTHON3,
                               {RCNODE_DASHBOARD_CHECK, "http://127.0.0.1:" + std::to_string(port) + "/fleet?token=" + kToken,
                                "-", "fleet", shot && *shot ? shot : "-", std::to_string(fleet.size())},
                               {}, 90s);
    EXPECT_EQ(r.status, 0) << r.out << r.err << "\n--- console\n" << web->output();
    std::printf("%s", r.out.c_str());
}

}  // namespace
