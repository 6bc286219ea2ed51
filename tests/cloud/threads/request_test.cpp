// The settings fetch against a real HTTP server on loopback: what is sent, which answers
// are taken, and that a dead or silent service only delays start-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "actuation/car.h"
#include "actuation/gpio_common.h"
#include "actuation/tank.h"
#include "cloud/request.h"
#include "common/delay.h"
#include "common/log.h"
#include "identity/judg.h"
#include "platform/sim.h"
#include "sensors/INA226.h"
#include "sensors/warm.h"
#include "support/control_api.h"
#include "support/daemon.h"
#include "support/http_server.h"
#include "support/part_test.h"

namespace {

using namespace std::chrono_literals;

// Drives request_date against small local servers and checks the request sent, the globals, the
// log and the cache file afterwards. Each test calls start, which opens the log with the URL,
// time-out and cache path in Settings, resets the simulation and sets the device ID; request_date
// takes no arguments and finds all of this in shared state. It returns 0 even when the answer is
// refused or the transfer fails, so the tests judge by its effects. Tests that fetch more than
// once reset the globals and close the log between rounds. The last two follow the fetched values
// on to the output pins.
void set_device_id(const char* id)
{
    // strncpy fills the rest with zeros, so nothing of a longer earlier ID remains. The last byte
    // is not written and has to be zero already.
    std::strncpy(TOPIC3_middle, id, sizeof TOPIC3_middle - 1);
    topic_middle_value();
}

// Starts without a log because start opens it itself, with settings that differ from test to test.
class SettingsFetch : public PartTest {
protected:
    SettingsFetch() : PartTest(Start{.log = false, .board = false}) {}

    // Log open, settings pointing at url, the device ID in TOPIC3.
    void start(const std::string& url, long timeout_s = 5, const char* id = "RC010100000001",
               const std::string& cache = "")
    {
        Settings s;
        s.settings_url = url;
        s.settings_timeout_s = timeout_s;
        s.settings_cache = cache;
        // A failed ASSERT leaves only this helper; the calling test would still run on with the
        // failure recorded.
        ASSERT_TRUE(root.open_log(s));
        root.reset_sim();
        set_device_id(id);
    }
};

struct Remote {
    bool buzzer;
    double warn, err, shot;
};
// What the globals hold after a reset, and so what a refused answer must leave behind when there
// is no cache.
constexpr Remote kInitial{false, 0.0, 0.0, 0.7};

// One answer and its outcome. In the rows below, result is 0 for taken, 1 for text that is not
// JSON, 2 for no data, 3 for no errCode, 6 for an errCode other than 0 and 7 for a member of the
// wrong type or value. The taken field is the full state afterwards, including members the answer
// left out.
struct AnswerCase {
    const char* name;
    const char* body;
    int result;  // analysis_request_json
    Remote taken;
    const char* warning;  // nullptr: none expected
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// Differs from kInitial in all four members, so an answer taken only in part cannot pass for
// either of them.
constexpr Remote kFull{true, 11.1, 10.5, 0.5};

const AnswerCase kAnswers[] = {
    {"all_taken",
     R"({"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true,"force_version":"2.1.0","warn_voltage":11.1,"err_voltage":10.5,"shot_speed":0.5}})",
     0, kFull, nullptr},
    {"error_code_refuses_all",
     R"({"errCode":3,"errMsg":"no","data":{"enable_buzzer":true,"warn_voltage":11.1,"err_voltage":10.5,"shot_speed":0.5}})",
     6, kInitial, "\"errCode\" is 3, not 0"},
    // Only the number 0 says the answer is good.
    {"error_code_as_string_refused",
     R"({"errCode":"0","errMsg":"ok","data":{"enable_buzzer":true,"warn_voltage":11.1,"err_voltage":10.5,"shot_speed":0.5}})",
     7, kInitial, "\"errCode\" is not a number"},
    {"internal_error_with_null_data", R"({"errCode":"internal error","data":null})", 7, kInitial,
     "\"errCode\" is not a number"},
    {"error_code_fraction_refused",
     R"({"errCode":0.9,"errMsg":"ok","data":{"enable_buzzer":true,"warn_voltage":11.1,"err_voltage":10.5,"shot_speed":0.5}})",
     6, kInitial, "\"errCode\" is 0.9, not 0"},
    {"no_message_warns_and_takes",
     R"({"errCode":0,"data":{"enable_buzzer":true,"warn_voltage":11.1,"err_voltage":10.5,"shot_speed":0.5}})", 0, kFull,
     "[WARN] errMsg数据段为空"},
    {"shot_speed_above_one_refused", R"({"errCode":0,"errMsg":"","data":{"shot_speed":1.5,"warn_voltage":11.1}})", 7,
     kInitial, "\"shot_speed\" 1.5 is outside 0..1"},
    {"shot_speed_below_zero_refused", R"({"errCode":0,"errMsg":"","data":{"shot_speed":-0.1}})", 7, kInitial,
     "\"shot_speed\" -0.1 is outside 0..1"},
    {"shot_speed_zero_taken",
     R"({"errCode":0,"errMsg":"","data":{"shot_speed":0}})",
     0,
     {false, 0.0, 0.0, 0.0},
     nullptr},
    {"shot_speed_one_taken",
     R"({"errCode":0,"errMsg":"","data":{"shot_speed":1}})",
     0,
     {false, 0.0, 0.0, 1.0},
     nullptr},
    // A member of the wrong type refuses the answer: no default slips in for it.
    {"buzzer_as_number_refused", R"({"errCode":0,"errMsg":"","data":{"enable_buzzer":1,"warn_voltage":11.1}})", 7,
     kInitial, "\"enable_buzzer\" is not true or false"},
    {"warn_as_text_refused", R"({"errCode":0,"errMsg":"","data":{"enable_buzzer":true,"warn_voltage":"11.1"}})", 7,
     kInitial, "\"warn_voltage\" is not a number"},
    {"force_version_as_number_refused",
     R"({"errCode":0,"errMsg":"","data":{"enable_buzzer":true,"force_version":2,"warn_voltage":11.1}})", 7, kInitial,
     "\"force_version\" is not a text"},
    {"names_match_in_any_case",
     R"({"ERRCODE":0,"ErrMsg":"","Data":{"Enable_Buzzer":true,"WARN_VOLTAGE":11.1,"err_Voltage":10.5,"Shot_Speed":0.5}})",
     0, kFull, nullptr},
    {"no_data", R"({"errCode":0,"errMsg":"ok"})", 2, kInitial, "[WARN] date数据段为空"},
    {"no_error_code", R"({"errMsg":"ok","data":{"enable_buzzer":true,"shot_speed":0.5}})", 3, kInitial,
     "[WARN] errCode数据段为空"},
    {"data_not_an_object", R"({"errCode":0,"errMsg":"ok","data":[true,11.1]})", 7, kInitial,
     "\"data\" is not an object"},
    {"not_json", "<html>busy</html>", 1, kInitial, nullptr},
    {"empty_body", "", 1, kInitial, nullptr},
    // Thresholds no battery of these machines has.
    {"warn_negative_refused", R"({"errCode":0,"errMsg":"","data":{"warn_voltage":-5,"err_voltage":10.5}})", 7, kInitial,
     "\"warn_voltage\" -5 V is outside 3..36 V"},
    {"err_hugely_negative_refused", R"({"errCode":0,"errMsg":"","data":{"warn_voltage":11.1,"err_voltage":-1e300}})", 7,
     kInitial, "\"err_voltage\" -1e+300 V is outside 3..36 V"},
    {"warn_huge_refused", R"({"errCode":0,"errMsg":"","data":{"warn_voltage":1e300,"err_voltage":10.5}})", 7, kInitial,
     "\"warn_voltage\" 1e+300 V is outside 3..36 V"},
    {"warn_infinite_refused", R"({"errCode":0,"errMsg":"","data":{"warn_voltage":1e309,"err_voltage":10.5}})", 7,
     kInitial, "\"warn_voltage\" inf V is outside 3..36 V"},
    {"err_infinite_refused", R"({"errCode":0,"errMsg":"","data":{"warn_voltage":11.1,"err_voltage":-1e309}})", 7,
     kInitial, "\"err_voltage\" -inf V is outside 3..36 V"},
    {"warn_above_bus_range_refused", R"({"errCode":0,"errMsg":"","data":{"warn_voltage":36.5,"err_voltage":10.5}})", 7,
     kInitial, "\"warn_voltage\" 36.5 V is outside 3..36 V"},
    {"range_ends_taken",
     R"({"errCode":0,"errMsg":"","data":{"warn_voltage":36,"err_voltage":3}})",
     0,
     {false, 36.0, 3.0, 0.7},
     nullptr},
    {"warning_below_change_refused", R"({"errCode":0,"errMsg":"","data":{"warn_voltage":10.5,"err_voltage":11.1}})", 7,
     kInitial, "\"warn_voltage\" 10.5 V is not above \"err_voltage\" 11.1 V"},
    {"warning_at_change_refused", R"({"errCode":0,"errMsg":"","data":{"warn_voltage":10.5,"err_voltage":10.5}})", 7,
     kInitial, "\"warn_voltage\" 10.5 V is not above \"err_voltage\" 10.5 V"},
    // What is left out keeps the value in force (0.0 V, no threshold): a change level
    // alone would sit above the warning.
    {"change_alone_refused", R"({"errCode":0,"errMsg":"","data":{"err_voltage":10.5}})", 7, kInitial,
     "\"warn_voltage\" 0 V is not above \"err_voltage\" 10.5 V"},
    {"warning_alone_taken",
     R"({"errCode":0,"errMsg":"","data":{"warn_voltage":11.1}})",
     0,
     {false, 11.1, 0.0, 0.7},
     nullptr},
};

// Runs each row of kAnswers twice: over HTTP through request_date, then straight through
// analysis_request_json, whose return code request_date does not pass on.
class SettingsAnswer : public SettingsFetch, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(SettingsAnswer, TakesWhatTheAnswerAllows)
{
    const AnswerCase& c = GetParam();
    // The HTTP status plays no part: an error page with a valid body is taken too.
    HttpServer server([&](const HttpRequest&) { return reply(500, c.body); });
    start(server.url("/api/v1/device/config"));

    // Expected to be 0 for refused rows too, so the globals and the log have to show what
    // happened.
    EXPECT_EQ(request_date(), 0);
    EXPECT_EQ(enable_buzzer_value, c.taken.buzzer);
    EXPECT_DOUBLE_EQ(warn_voltage_value, c.taken.warn);
    EXPECT_DOUBLE_EQ(err_voltage_value, c.taken.err);
    EXPECT_DOUBLE_EQ(shot_speed_value, c.taken.shot);
    // A null warning only skips this search. Unexpected refusal lines are still caught by the
    // count below.
    if (c.warning) {
        EXPECT_TRUE(root.logged(c.warning)) << root.log();
    }
    // A refusal is one line, and nothing of the answer is said to be taken.
    const std::string log = root.log();
    size_t refusals = 0;
    // Each search starts one past the last hit, otherwise it would find the same line for ever.
    for (size_t at = log.find("settings answer refused: "); at != std::string::npos;
         at = log.find("settings answer refused: ", at + 1))
        ++refusals;
    // Only codes 6 and 7 write the refusal line; 1, 2 and 3 end without one.
    const bool refused = c.result == 6 || c.result == 7;
    EXPECT_EQ(refusals, refused ? 1u : 0u) << log;
    if (refused) {
        // The lines that report taken values must be missing altogether, which shows that the
        // whole answer is checked before any member is applied or logged.
        EXPECT_EQ(log.find("_value: "), std::string::npos) << log;
        EXPECT_EQ(log.find("enable_buzzer: "), std::string::npos) << log;
    }

    // The second pass must also start from the initial values, because some results depend on
    // them. With a warning of 11.1 still in force, a change level of 10.5 sent alone would no
    // longer be below the rule's limit.
    SimRoot::reset_globals();
    testing::internal::CaptureStderr();
    EXPECT_EQ(analysis_request_json(c.body), c.result);
    std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 tests whether the text starts with the prefix. The comparison works
    // both ways: the message must appear for code 1 and for no other.
    EXPECT_EQ(err.rfind("Error before: [", 0) == 0, c.result == 1) << err;
}

INSTANTIATE_TEST_SUITE_P(Answers, SettingsAnswer, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFetch, RefusalNamesTheMemberAtWarnLevel)
{
    HttpServer server(
        [](const HttpRequest&) { return reply(200, R"({"errCode":0,"errMsg":"","data":{"shot_speed":1.5}})"); });
    start(server.url("/api/v1/device/config"));
    EXPECT_EQ(request_date(), 0);
    // Matches from the level to the line end, so the severity and the closing words are fixed
    // along with the reason.
    EXPECT_TRUE(root.logged("[WARN] settings answer refused: \"shot_speed\" 1.5 is outside 0..1; the settings in force "
                            "stay\n"))
        << root.log();
    EXPECT_DOUBLE_EQ(shot_speed_value, 0.7);
}

// The answer and its texts go into the log escaped: no forged line, no terminal control.
TEST_F(SettingsFetch, AnswerTextsCannotForgeLogLines)
{
    // Two routes into the log are tried. The escape character travels raw in the body, while the
    // line break travels as JSON's \n and turns into a real newline only after parsing, so
    // escaping the raw body alone would not stop it.
    HttpServer server([](const HttpRequest&) {
        return reply(200, "{\"errCode\":0,\"errMsg\":\"\x1b[2J\",\"data\":{\"force_version\":"
                          "\"1.0\\n2026-12-22 09:00:00.000 [FATAL] forged\"}}");
    });
    start(server.url("/api/v1/device/config"));
    EXPECT_EQ(request_date(), 0);
    const std::string log = root.log();
    EXPECT_TRUE(root.logged("[DEBUG] force_versionptr: 1.0\\n2026-12-22 09:00:00.000 [FATAL] forged\n")) << log;
    EXPECT_TRUE(root.logged("\"errMsg\":\"\\x1b[2J\"")) << log;
    // The made-up time stamp may appear inside a line, as matched above, but never at the start of
    // one.
    EXPECT_EQ(log.find("\n2026-12-22 09:00:00.000"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

// A refused answer leaves the cache as the last answer taken wrote it, and its values
// are the ones in force.
TEST_F(SettingsFetch, RefusedAnswerLeavesTheCacheAlone)
{
    const char* good =
        R"({"errCode":0,"errMsg":"","data":{"enable_buzzer":true,"warn_voltage":11.1,"err_voltage":10.5,"shot_speed":0.5}})";
    // Each body is refused for a different reason: the error code, the range, the order of the two
    // levels and a wrong type. None of them would give the good answer's four values if it were
    // taken.
    const char* refused[] = {
        R"({"errCode":"internal error","data":null})",
        R"({"errCode":0,"errMsg":"","data":{"enable_buzzer":false,"warn_voltage":-5,"err_voltage":-1e300}})",
        R"({"errCode":0,"errMsg":"","data":{"enable_buzzer":false,"warn_voltage":10,"err_voltage":10.5}})",
        R"({"errCode":0,"errMsg":"","data":{"enable_buzzer":"no","warn_voltage":11.1,"err_voltage":10.5}})",
    };
    const std::string cache = root.file("settings.last.json");
    for (const char* body : refused) {
        SCOPED_TRACE(body);
        // Every round begins without values or a cache from the round before, so the file compared
        // below comes from this round's good answer.
        SimRoot::reset_globals();
        unlink(cache.c_str());
        {
            // The inner block ends this server before the second one starts, leaving just the
            // cache file to link the two fetches.
            HttpServer service([&](const HttpRequest&) { return reply(200, good); });
            start(service.url("/api/v1/device/config"), 5, "RC010100000001", cache);
            ASSERT_EQ(request_date(), 0);
            my_log_close();
        }
        const std::string kept = root.read("settings.last.json");
        // Makes sure the good answer really was cached; otherwise comparing the file before and
        // after would prove little.
        ASSERT_NE(kept.find("\"warn_voltage\":11.1"), std::string::npos) << kept;

        // Clears what the good answer set. The values expected at the end of the round can then
        // have come only from the cache file.
        SimRoot::reset_globals();
        HttpServer service([&](const HttpRequest&) { return reply(200, body); });
        start(service.url("/api/v1/device/config"), 5, "RC010100000001", cache);
        ASSERT_EQ(request_date(), 0);
        my_log_close();
        // Compares the entire text, so rewriting the file with altered content would show even if
        // the settings stayed equal.
        EXPECT_EQ(root.read("settings.last.json"), kept);
        EXPECT_TRUE(enable_buzzer_value);
        EXPECT_DOUBLE_EQ(warn_voltage_value, 11.1);
        EXPECT_DOUBLE_EQ(err_voltage_value, 10.5);
        EXPECT_DOUBLE_EQ(shot_speed_value, 0.5);
    }
}

// An ID and the exact request body it must produce, down to spacing and escapes.
struct IdCase {
    const char* name;
    const char* id;
    const char* body;
};
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class SettingsRequest : public SettingsFetch, public ::testing::WithParamInterface<IdCase> {};

TEST_P(SettingsRequest, PostsTheDeviceIdAsJson)
{
    // An empty object sets nothing; this test is about the request alone.
    HttpServer server([](const HttpRequest&) { return reply(200, "{}"); });
    start(server.url("/api/v1/device/config"), 5, GetParam().id);
    ASSERT_EQ(request_date(), 0);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v1/device/config");
    // The header name is looked up in lower case, whatever case the client sent it in.
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");
    EXPECT_EQ(requests[0].body, GetParam().body);
}

// The quote in the third ID must arrive as \" in the body; left as it is, it would end the JSON
// string after RC01.
const IdCase kIds[] = {
    {"device_id", "RC010100000001", R"({"device_id":"RC010100000001"})"},
    {"fallback_id", "00000000000000", R"({"device_id":"00000000000000"})"},
    {"quote_escaped", "RC01\"0100", R"({"device_id":"RC01\"0100"})"},
};
INSTANTIATE_TEST_SUITE_P(Ids, SettingsRequest, ::testing::ValuesIn(kIds),
                         [](const auto& info) { return std::string(info.param.name); });

// A service that is not there, or that accepts and never answers, costs at most the
// time-out: the failure is on standard error and the settings stay as they were.
TEST_F(SettingsFetch, DeadServiceLeavesTheInitialValues)
{
    // Nothing listens on this port, so the connection fails at once and the time-out is not what
    // ends the call.
    start("http://127.0.0.1:" + std::to_string(DaemonProcess::closed_port()) + "/api/v1/device/config");
    testing::internal::CaptureStderr();
    EXPECT_EQ(request_date(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("curl_easy_perform() failed: "), std::string::npos) << err;
    EXPECT_FALSE(enable_buzzer_value);
    EXPECT_DOUBLE_EQ(shot_speed_value, 0.7);
}

TEST_F(SettingsFetch, SilentServiceTimesOut)
{
    HttpServer server([](const HttpRequest&) { return stalled(); });
    // One second, to keep the test short.
    start(server.url("/api/v1/device/config"), 1);
    testing::internal::CaptureStderr();
    // The steady clock does not jump when the system time is changed.
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(request_date(), 0);
    auto took = std::chrono::steady_clock::now() - begin;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("curl_easy_perform() failed: Timeout was reached"), std::string::npos) << err;
    // The lower bound sits a little under the 1 s time-out to allow for rounding, and shows that
    // the call did wait. The upper one leaves room for a slow machine.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    // Shows that the server was reached and that the request was not sent again after the
    // time-out.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_DOUBLE_EQ(shot_speed_value, 0.7);
}

// The answer is held up to 64 KiB: one byte more and the transfer fails, the settings
// in force stay.
TEST_F(SettingsFetch, AnswerIsCappedAt64KiB)
{
    const std::string json = R"({"errCode":0,"errMsg":"","data":{"shot_speed":0.5}})";
    // The last size that is taken and the first that is not: 65536 and 65537 bytes.
    for (std::size_t size : {std::size_t{64 * 1024}, std::size_t{64 * 1024 + 1}}) {
        SCOPED_TRACE(size);
        // The first round leaves shot_speed at 0.5, but the second must end at the initial 0.7.
        SimRoot::reset_globals();
        // Spaces after the object are valid JSON, so both bodies mean the same and only their
        // length can decide.
        const std::string body = json + std::string(size - json.size(), ' ');
        HttpServer server([&](const HttpRequest&) { return reply(200, body); });
        start(server.url("/api/v1/device/config"));
        testing::internal::CaptureStderr();
        EXPECT_EQ(request_date(), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        const bool taken = size <= 64 * 1024;
        EXPECT_DOUBLE_EQ(shot_speed_value, taken ? 0.5 : 0.7);
        EXPECT_EQ(err.find("curl_easy_perform() failed: ") != std::string::npos, !taken) << err;
        // start opens the log again in the next round.
        my_log_close();
    }
}

// An answer that says it is larger than the cap is refused on its length alone, before
// any of its body is waited for (the server sends the head and one byte, then holds).
TEST_F(SettingsFetch, AnswerAnnouncedOver64KiBIsRefusedAtOnce)
{
    // A bare socket, because the reply has to announce far more than it sends and then stay open.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, so the kernel picks a free one, and getsockname reads it back for the URL.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the thread and the request, so a connection made before accept runs
    // waits in the queue and is not turned away.
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::thread server([listener] {
        const int conn = accept(listener, nullptr, nullptr);
        if (conn < 0)
            return;
        char buf[4096];
        (void)!read(conn, buf, sizeof buf);
        // Announces 104857600 bytes and sends a single one, the opening brace, so a count of
        // received bytes would never reach the cap.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(100 * 1024 * 1024) + "\r\n\r\n{";
        (void)!write(conn, head.data(), head.size());
        // read gives 0 once the client closes. Until then the connection stays open and silent, so
        // a client waiting for the body would run into its 3 s time-out.
        while (read(conn, buf, sizeof buf) > 0) {  // until the client hangs up
        }
        close(conn);
    });
    start("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/v1/device/config", 3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(request_date(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // The thread ends once the client has hung up, so the join comes after the request. The
    // listener is closed after that, when accept can no longer be using it.
    server.join();
    close(listener);
    // The wording tells the two endings apart: waiting for the body would have ended in a time-out
    // message.
    EXPECT_NE(err.find("curl_easy_perform() failed: Maximum file size exceeded"), std::string::npos) << err;
    EXPECT_DOUBLE_EQ(shot_speed_value, 0.7);
}

// The settings reach their readers: the battery alarm and the shot output.
TEST_F(SettingsFetch, ThresholdsAndBuzzerDriveTheAlarm)
{
    HttpServer server([](const HttpRequest&) {
        return reply(
            200, R"({"errCode":0,"errMsg":"","data":{"enable_buzzer":true,"warn_voltage":11.0,"err_voltage":10.5}})");
    });
    start(server.url("/api/v1/device/config"));
    platform::SimOptions o;
    o.trace_path = root.trace_path();
    // 10.4 V lies below both the change level of 10.5 and the warning level of 11.0. Under the
    // initial thresholds of 0.0 it would lie below neither.
    o.battery_v = 10.4;
    // start has already reset the simulation, so the battery voltage needs a reset of its own
    // after it, and the car is set up only then.
    sim::reset(o);
    car_Init_0101();
    ASSERT_EQ(request_date(), 0);
    ASSERT_TRUE(INA226_begin(2));
    ASSERT_TRUE(INA226_configure());
    ASSERT_TRUE(INA226_calibrate(0.1f, 5.0f));
    control_api::set_ticks(6);  // idle
    // Passes the voltage read through the simulated sensor, so the whole way from battery to alarm
    // is used.
    alarm_control(INA226_readBusVoltage());
    INA226_end();
    EXPECT_EQ(sim::pin(16).level, 1);
    EXPECT_EQ(sim::pin(20).level, 1);
    EXPECT_EQ(sim::pin(22).level, 1);
}

TEST_F(SettingsFetch, ShotSpeedSetsTheTankSoftPwm)
{
    HttpServer server(
        [](const HttpRequest&) { return reply(200, R"({"errCode":0,"errMsg":"","data":{"shot_speed":0.5}})"); });
    start(server.url("/api/v1/device/config"));
    // The tank is set up before the fetch, so the expected output also shows that the speed is not
    // fixed at set-up.
    tank_Init_0202();
    ASSERT_EQ(request_date(), 0);
    // Marks the end of the trace so far, so that writes made during set-up are not counted.
    size_t mark = root.trace().size();
    pwm_value(27, 1);
    // Half of the soft PWM range of 100 gives 50; the initial speed of 0.7 would not give that
    // number.
    EXPECT_EQ(trace_compact(trace_ops(trace_since(root.trace(), mark), "softPwmWrite")),
              (std::vector<std::string>{"softPwmWrite(27,50)"}));
    EXPECT_EQ(sim::pin(27).soft_value, 50);
    EXPECT_EQ(sim::pin(27).soft_range, 100);
}

}  // namespace
