// The dashboard's command line and its reading of the availability message, in-process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web.h"
#include "web_fleet.h"

using namespace console;

namespace {

// With a null error the parse must succeed, and host and port are compared; otherwise error is a
// part of the expected message and the other two are ignored.
struct ArgsCase {
    std::vector<std::string> args;
    const char* error;  // nullptr: accepted
    const char* host;
    int port;
};

TEST(WebArgs, ListenAndToken)
{
    const ArgsCase cases[] = {
        {{"web"}, nullptr, "127.0.0.1", 8080},
        {{"--id", "RC010100000001", "web", "--listen", "127.0.0.2:0"}, nullptr, "127.0.0.2", 0},
        {{"web", "--listen", "localhost:9000"}, nullptr, "localhost", 9000},
        {{"web", "--listen", "[::1]:9000"}, nullptr, "::1", 9000},
        {{"web", "--listen", "0.0.0.0:8080", "--token-file", "/run/t"}, nullptr, "0.0.0.0", 8080},
        {{"web", "--listen", "192.168.1.5:80"}, nullptr, "192.168.1.5", 80},
        {{"web", "--listen", "8080"}, "--listen 8080: not HOST:PORT", "", 0},
        {{"web", "--listen", "127.0.0.1:65536"}, "not HOST:PORT", "", 0},
        {{"web", "--listen", "example.com:80"}, "not HOST:PORT", "", 0},
        {{"web", "--token", "a b"}, "--token: a token is letters, digits and -._~ only", "", 0},
        {{"web", "--token", "a;b"}, "--token: a token is letters", "", 0},
        {{"web", "--token-file", ""}, "--token-file needs a value", "", 0},
        {{"web", "--listen"}, "--listen needs a value", "", 0},
        {{"web", "extra"}, "web takes no argument: extra", "", 0},
        {{"web", "--count", "3"}, "unknown option --count", "", 0},
        {{"web", "--listen=127.0.0.1:80"}, "unknown option --listen=127.0.0.1:80", "", 0},
        {{"web", "--tok", "t"}, "unknown option --tok", "", 0},
        {{"web", "-x"}, "web takes no argument: -x", "", 0},
    };
    for (const ArgsCase& c : cases) {
        std::string error;
        std::optional<WebInvocation> inv = parse_web_args(c.args, error);
        const std::string name = testing::PrintToString(c.args);
        if (!c.error) {
            ASSERT_TRUE(inv) << name << ": " << error;
            EXPECT_EQ(inv->host, c.host) << name;
            EXPECT_EQ(inv->port, c.port) << name;
        } else {
            EXPECT_FALSE(inv) << name;
            EXPECT_NE(error.find(c.error), std::string::npos) << name << ": " << error;
        }
    }
}

// The printed address names a host a browser can reach: a wildcard listener's is this
// machine's own address, never 0.0.0.0.
TEST(WebArgs, TheAddressPrintedIsOneToOpen)
{
    EXPECT_EQ(web_address("127.0.0.1", 8080, "abc"), "http://127.0.0.1:8080/?token=abc");
    EXPECT_EQ(web_address("::1", 80, "abc"), "http://[::1]:80/?token=abc");
    for (const char* any : {"0.0.0.0", "::"}) {
        const std::string a = web_address(any, 8080, "abc");
        EXPECT_EQ(a.find(any), std::string::npos) << a;
        // The tail is 16 characters long, so this says the address ends with it. The host in front
        // depends on the machine and is not compared.
        EXPECT_EQ(a.rfind(":8080/?token=abc"), a.size() - 16) << a;
    }
}

TEST(WebArgs, TheVerbIsFoundPastTheOptionsValues)
{
    // An option's value is skipped with the option: here the first web is the id and the second
    // the verb, while in the fourth check the verb is watch. In the last one the verb is send, and
    // web is just an argument.
    EXPECT_TRUE(is_web_command({"--id", "web", "web"}));
    EXPECT_TRUE(is_web_command({"--trace", "t.jsonl", "web"}));
    EXPECT_TRUE(is_web_command({"--token-file", "f", "web"}));
    EXPECT_FALSE(is_web_command({"--id", "web", "watch"}));
    EXPECT_FALSE(is_web_command({"send", "raw", "web"}));
}

TEST(WebStatus, OnlyTheMembersThePageShows)
{
    EXPECT_EQ(status_json(R"({"state":"online","model":"0101","version":"1.4","since":1797930000,"x":1})"),
              std::optional<std::string>(R"({"state":"online","model":"0101","version":"1.4","since":1797930000})"));
    EXPECT_EQ(status_json(R"({"state":"offline"})"), std::optional<std::string>(R"({"state":"offline"})"));
    // A control character turns into a question mark, and a since that is not a number is left out
    // without costing the rest. Text that is not JSON, or a state that is not a string, gives no
    // status at all.
    EXPECT_EQ(status_json(R"({"state":"on\u0001line","since":"soon"})"),
              std::optional<std::string>(R"({"state":"on?line"})"));
    EXPECT_FALSE(status_json("online"));
    EXPECT_FALSE(status_json(R"({"state":1})"));
}

TEST(WebReport, NumbersAsNumbers)
{
    Report r{"10.0.0.2", "11.95", "-0.05", "45.23°C", "1.4.2"};
    EXPECT_EQ(report_json(r, 1000),
              R"({"t":1000,"V":11.95,"I":-0.05,"T":45.23,"ip":"10.0.0.2","version":"1.4.2","temperature":"45.23°C"})");
    // Text without a number becomes null, not 0, which would read as a measured value.
    Report empty{"", "", "x", "", ""};
    EXPECT_EQ(report_json(empty, 1), R"({"t":1,"V":null,"I":null,"T":null,"ip":"","version":"","temperature":""})");
}

}  // namespace

namespace {

// Numbers come as strings, and some keys end in a colon of their own, such as V:. In a raw string
// the \n stays an escape for the JSON parser, so the version ends in a line feed.
const char* kReport =
    R"({"body":{"ip":"10.0.0.2","ID":"app2dev/RC020100000002","V:":"10.9","I:":"0.5","Tem:":"45.2°C",)"
    R"("version":"1.4.2\n"},"head":{"message_type":1}})";

struct FleetCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> messages;  // topic, payload, all at t = 0
    double now;
    std::vector<const char*> in, out;  // of the metrics text
};

// What the broker says of the machines, as the fleet list and /metrics show it.
TEST(WebFleet, MachinesAsTheBrokerTellsOfThem)
{
    // Messages arrive at 0, so now is also their age: at 1 a report is fresh, at 10 already stale.
    // A machine that said online but has sent no report is still online at 100. An offline status
    // outweighs a fresh report, and an empty status payload removes the machine. The last row
    // shows that the ID inside a report does not count under a foreign topic.
    const FleetCase cases[] = {
        {"reporting",
         {{"dev2app/RC020100000002", kReport}},
         1,
         {R"(rcnode_online{id="RC020100000002",model="0201"} 1)",
          R"(rcnode_battery_volts{id="RC020100000002",model="0201"} 10.9)",
          R"(rcnode_report_age_seconds{id="RC020100000002",model="0201"} 1)"},
         {}},
        {"stale after 10 s", {{"dev2app/RC020100000002", kReport}}, 10, {R"(rcnode_online{id="RC020100000002",model="0201"} 0)"}, {}},
        {"said offline",
         {{"dev2app/RC020100000002", kReport}, {"dev2app/RC020100000002/status", R"({"state":"offline"})"}},
         1,
         {R"(rcnode_online{id="RC020100000002",model="0201"} 0)"},
         {}},
        {"said online, no report yet",
         {{"dev2app/RC010100000001/status", R"({"state":"online","model":"0101"})"}},
         100,
         {R"(rcnode_online{id="RC010100000001",model="0101"} 1)"},
         {"rcnode_battery_volts{"}},
        {"a retired machine taken off",
         {{"dev2app/RC010100000001/status", R"({"state":"online"})"}, {"dev2app/RC010100000001/status", ""}},
         1,
         {},
         {"RC010100000001"}},
        {"a label escaped", {{R"(dev2app/RC"x\y/status)", R"({"state":"online"})"}}, 1, {R"(id="RC\"x\\y")"}, {}},
        {"not a machine's topic",
         {{"dev2app/a/b/status", R"({"state":"online"})"}, {"dev2app/RC010100000001", "not json"}, {"other/x", kReport}},
         1,
         {"rcnode_dashboard_event_streams 3"},
         {"rcnode_online{"}},
    };
    for (const FleetCase& k : cases) {
        // A new fleet for each row, so no machine is left over for the rows that expect none.
        web::Fleet fleet;
        for (const auto& [topic, payload] : k.messages)
            fleet.message(topic, payload, 0);
        // The third number comes out as the open event streams, which the last row looks for.
        const std::string m = fleet.metrics(k.now, {0, 0, 3});
        for (const char* part : k.in)
            EXPECT_NE(m.find(part), std::string::npos) << k.name << " lacks " << part << "\n" << m;
        for (const char* part : k.out)
            EXPECT_EQ(m.find(part), std::string::npos) << k.name << " has " << part << "\n" << m;
    }
    // The list: the version without its line feed, the alarm from the machine's thresholds.
    web::Fleet fleet;
    fleet.message("dev2app/RC020100000002", kReport, 0);
    EXPECT_NE(fleet.json(1).find(R"("alarm":"","version":"1.4.2")"), std::string::npos) << fleet.json(1);
    fleet.thresholds("RC020100000002", {11.1, 10.5});
    EXPECT_NE(fleet.json(1).find(R"("alarm":"warning")"), std::string::npos) << fleet.json(1);
    // Now 10.9 V is under both levels, and the graver alarm wins.
    fleet.thresholds("RC020100000002", {11.1, 11.0});
    EXPECT_NE(fleet.json(1).find(R"("alarm":"change battery")"), std::string::npos) << fleet.json(1);
}

// Thresholds are asked for once per machine that judges its battery; a missed answer is
// asked again when due, and a machine that comes up again is asked at once.
TEST(WebFleet, ThresholdsAreAskedOnceAndAgainAfterAMiss)
{
    using Ids = std::vector<std::string>;
    // The time is an argument, so the test needs no waiting. wanting_thresholds changes the fleet:
    // an id it returns counts as asked, which is why the call at 1 gives none.
    web::Fleet fleet;
    fleet.message("dev2app/RC020100000002", kReport, 0);
    fleet.message("dev2app/RC030100000003/status", R"({"state":"online"})", 0);  // the boat has no alarm
    EXPECT_EQ(fleet.wanting_thresholds(0), Ids{"RC020100000002"});
    EXPECT_EQ(fleet.wanting_thresholds(1), Ids{});
    fleet.thresholds_missed("RC020100000002", 3);
    // The due time itself counts: nothing at 2.9, the id at 3.
    EXPECT_EQ(fleet.wanting_thresholds(2.9), Ids{});
    EXPECT_EQ(fleet.wanting_thresholds(3), Ids{"RC020100000002"});
    fleet.thresholds_missed("RC020100000002", 10);
    // Coming online at 4 brings the ask forward, although the miss had just put it off beyond
    // that.
    fleet.message("dev2app/RC020100000002/status", R"({"state":"online"})", 4);
    EXPECT_EQ(fleet.wanting_thresholds(4), Ids{"RC020100000002"});
    fleet.thresholds("RC020100000002", {11.1, 10.5});
    // An answer settles the matter, so nothing is asked even long after the last miss.
    EXPECT_EQ(fleet.wanting_thresholds(20), Ids{});
}

}  // namespace
