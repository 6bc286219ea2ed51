// The daemon's settings fetch at start over a real loopback HTTP service, and the camera
// page opened by its camera thread.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/daemon.h"
#include "support/http_server.h"
#include "support/poll.h"
#include "support/tempdir.h"
#include "support/trace.h"

using namespace std::chrono_literals;

namespace {

struct DeadCase {
    const char* name;
    bool stall;  // accepts and never answers; else nothing listens
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in a failure
// instead of the struct's raw bytes.
void PrintTo(const DeadCase& c, std::ostream* os) { *os << c.name; }

class SettingsServiceDown : public ::testing::TestWithParam<DeadCase> {};

// Start-up goes on past a service that is not there or never answers: the threads start,
// the initial settings stay in force and the daemon joins the broker afterwards.
TEST_P(SettingsServiceDown, StartUpGoesOn)
{
    // Runs in both cases, but only the silent one is pointed at it. In the unreachable case it is
    // a witness that must receive no request.
    HttpServer server([](const HttpRequest&) { return stalled(); });
    Broker broker;
    ASSERT_TRUE(broker.start());
    TempDir root;
    root.write("Deviceld.txt", "RC010100000001\n");
    std::vector<std::string> env = broker.daemon_env();
    // Ends the stalled request after a second, so that the silent case still reaches its threads
    // within the 10 s wait below.
    env.push_back("RCNODE_SETTINGS_TIMEOUT_S=1");
    if (GetParam().stall)
        env.push_back("RCNODE_SETTINGS_URL=" + server.url("/api/v1/device/config"));
    DaemonProcess d(root.path(), env);
    ASSERT_TRUE(d.wait_for_log("Mqttbeat start", 10s)) << d.log_text() << d.stderr_text();
    EXPECT_TRUE(d.wait_for_log("open cam", 5s));
    // One check serves both cases: libcurl reports a refused connection and a timeout alike as a
    // failed perform, and the text after the colon, which differs, is left out.
    EXPECT_NE(d.stderr_text().find("curl_easy_perform() failed: "), std::string::npos) << d.stderr_text();
    // One request shows that the silent service was really asked, and that the daemon did not ask
    // again after the timeout.
    EXPECT_EQ(server.requests().size(), GetParam().stall ? 1u : 0u);
    // No setting was taken: each would have logged its value.
    for (const char* line : {"enable_buzzer: ", "warn_voltage_value: ", "err_voltage_value: ", "shot_speed_value: "})
        EXPECT_EQ(d.log_text().find(line), std::string::npos) << line;
    // Counted on the broker's side, so it proves that the subscription arrived and not just that
    // the daemon logged an attempt.
    EXPECT_TRUE(poll_until([&] { return broker.subscriptions("app2dev/RC010100000001") > 0; }, 5s))
        << d.log_text() << broker.log_text();
    EXPECT_TRUE(d.wait_for_log("[DEBUG] Connected to broker", 2s)) << d.log_text();
    EXPECT_TRUE(d.running());
}

// The generator puts the case name into the test name, as in
// Down/SettingsServiceDown.StartUpGoesOn/silent. Such names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Down, SettingsServiceDown,
                         ::testing::Values(DeadCase{"unreachable", false}, DeadCase{"silent", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsService, AnswerIsTakenBeforeTheThreadsStart)
{
    HttpServer server([](const HttpRequest&) {
        return reply(200, R"({"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true,"force_version":"1.0.0",)"
                          R"("warn_voltage":11.0,"err_voltage":10.5,"shot_speed":0.5}})");
    });
    TempDir root;
    root.write("Deviceld.txt", "RC020200000007\n");
    // The camera address and the display are values of this test's own, so finding them in the
    // browser command below proves that they came from the environment.
    DaemonProcess d(root.path(), {"RCNODE_SETTINGS_URL=" + server.url("/api/v1/device/config"),
                                  "RCNODE_CAMERA_URL=https://cam.example.com/?dev=", "DISPLAY=:5"});
    ASSERT_TRUE(d.wait_for_log("open cam", 10s)) << d.log_text() << d.stderr_text();

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"device_id":"RC020200000007"})");
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");
    const std::string log = d.log_text();
    // Numbers are logged with two decimals whatever the JSON holds: 11.0 becomes 11.00 and 0.5
    // becomes 0.50.
    for (const char* line : {"enable_buzzer: true", "force_versionptr: 1.0.0", "warn_voltage_value: 11.00",
                             "err_voltage_value: 10.50", "shot_speed_value: 0.50"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Compares positions in the log: the last setting's line has to stand before the line that
    // reports start-up complete.
    EXPECT_LT(log.find("shot_speed_value: 0.50"), log.find("程序初始化成功"));

    // The camera thread hands the browser command to the (simulated) shell.
    ASSERT_TRUE(d.wait_for_trace(
        [](const std::vector<TraceEvent>& ev) {
            for (const TraceEvent& e : trace_ops(ev, "shell")) {
                if (e.command.find("chromium-browser") != std::string::npos)
                    return true;
            }
            return false;
        },
        5s));
    std::string browser;
    // The wait above only tells that the command was traced, so the trace is read again to get its
    // text.
    for (const TraceEvent& e : trace_ops(d.trace(), "shell")) {
        if (e.command.find("chromium-browser") != std::string::npos)
            browser = e.command;
    }
    // Two layers of quoting. The whole command is one single-quoted argument of su -c, so each
    // inner quote is written '\'' (the backslash doubled for C++): ':5' turns into '\'':5'\''. The
    // inner quotes keep the shell that su starts from treating the ? of the address as a wildcard.
    // The device ID from Deviceld.txt is appended to the camera address.
    EXPECT_EQ(browser, "su - 'orangepi' -c 'DISPLAY='\\'':5'\\'' XAUTHORITY='\\''/home/orangepi/.Xauthority'\\'' "
                       "chromium-browser --use-fake-ui-for-media-stream "
                       "'\\''https://cam.example.com/?dev=RC020200000007'\\'''");
}

}  // namespace
