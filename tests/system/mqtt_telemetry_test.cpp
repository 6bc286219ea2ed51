// The telemetry report as a subscriber on the broker sees it.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "support/daemon.h"
#include "support/poll.h"
#include "support/scenario.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kId = "RC010100000001";

struct ReportCase {
    const char* name;
    const char* version_file;  // nullptr: none
    std::vector<std::string> env;
    std::vector<std::string> members;  // of "body", in order
    const char* current;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class MqttTelemetryTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(MqttTelemetryTest, SameBytesOnBothTopicsMembersInOrder)
{
    const ReportCase& c = GetParam();
    TempDir root;
    root.write("Deviceld.txt", std::string(kId) + "\n");
    if (c.version_file)
        root.write("version.conf", c.version_file);
    Broker broker;
    ASSERT_TRUE(broker.start());
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    // At QoS 2, so that a report sent at a higher QoS than 0 would arrive as such.
    ASSERT_TRUE(app.subscribe(std::string("dev2app/") + kId, 5s, 2));
    ASSERT_TRUE(app.subscribe(kId, 5s, 2));
    std::vector<std::string> env = broker.daemon_env();
    env.insert(env.end(), c.env.begin(), c.env.end());
    DaemonProcess d(root.path(), env);
    // The first report comes about 3 s after the threads start.
    ASSERT_TRUE(app.wait_for([](const auto& m) { return m.size() >= 2; }, 15s)) << d.log_text();

    const std::vector<Received> m = app.messages();
    EXPECT_EQ(m[0].topic, std::string("dev2app/") + kId);
    EXPECT_EQ(m[1].topic, kId);
    EXPECT_EQ(m[0].payload, m[1].payload);
    EXPECT_EQ(m[0].qos, 0);
    EXPECT_EQ(m[1].qos, 0);
    EXPECT_EQ(m[0].payload.find_first_of(" \n\t"), std::string::npos) << "printed unformatted";

    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root_json(cJSON_Parse(m[0].payload.c_str()), &cJSON_Delete);
    ASSERT_TRUE(root_json) << m[0].payload;
    std::vector<std::string> top;
    for (const cJSON* i = root_json->child; i; i = i->next)
        top.emplace_back(i->string);
    EXPECT_EQ(top, (std::vector<std::string>{"body", "head"}));
    const cJSON* body = cJSON_GetObjectItemCaseSensitive(root_json.get(), "body");
    std::vector<std::string> members;
    for (const cJSON* i = body ? body->child : nullptr; i; i = i->next) {
        members.emplace_back(i->string);
        EXPECT_TRUE(cJSON_IsString(i)) << i->string;
    }
    EXPECT_EQ(members, c.members);
    auto text = [&](const char* name) {
        const cJSON* i = cJSON_GetObjectItemCaseSensitive(body, name);
        return cJSON_IsString(i) ? std::string(i->valuestring) : std::string("<none>");
    };
    EXPECT_EQ(text("ID"), std::string("app2dev/") + kId);
    EXPECT_EQ(text("I:"), c.current);
    EXPECT_EQ(text("V:"), "12.00");
    const cJSON* type =
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root_json.get(), "head"), "message_type");
    ASSERT_TRUE(cJSON_IsNumber(type));
    EXPECT_EQ(type->valueint, 1);
    // The same text stands in the log.
    EXPECT_NE(d.log_text().find("[DEBUG] " + m[0].payload + "\n"), std::string::npos);

    // Not retained: a subscriber that comes after the report gets nothing on either
    // topic; its own marker, published after it subscribed, comes after anything retained.
    TestClient late(broker);
    ASSERT_TRUE(late.connect());
    ASSERT_TRUE(late.subscribe(std::string("dev2app/") + kId));
    ASSERT_TRUE(late.subscribe(kId));
    ASSERT_TRUE(late.publish(kId, "marker"));
    ASSERT_TRUE(late.wait_for(
        [](const auto& got) {
            return std::any_of(got.begin(), got.end(), [](const Received& r) { return r.payload == "marker"; });
        },
        5s));
    for (const Received& r : late.messages())
        EXPECT_FALSE(r.retain) << r.topic << " " << r.payload;
}

INSTANTIATE_TEST_SUITE_P(
    Reports, MqttTelemetryTest,
    ::testing::Values(
        ReportCase{
            "no_version_file", nullptr, {"RCNODE_SIM_CURRENT_A=-0.05"}, {"ip", "ID", "V:", "I:", "Tem:"}, "-0.05"},
        ReportCase{"with_version", "1.4.2\n", {}, {"ip", "ID", "V:", "I:", "Tem:", "version"}, "0.50"}),
    [](const auto& info) { return std::string(info.param.name); });

// The report's rhythm and its address, over one run: a report about every 3 s, and an
// address change on the board shows in the reports that follow.
TEST(MqttTelemetryRun, EveryThreeSecondsWithTheAddressOfNow)
{
    TempDir root;
    root.write("Deviceld.txt", std::string(kId) + "\n");
    root.write("ip", "10.1.2.3\n");
    Broker broker;
    ASSERT_TRUE(broker.start());
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    const std::string topic = std::string("dev2app/") + kId;
    ASSERT_TRUE(app.subscribe(topic));
    std::vector<std::string> env = broker.daemon_env();
    env.push_back("RCNODE_SIM_IP_FILE=" + root.file("ip"));
    DaemonProcess d(root.path(), env);
    auto reports = [&] { return on_topic(app.messages(), topic); };

    ASSERT_TRUE(poll_until([&] { return reports().size() >= 1; }, 15s)) << d.log_text();
    EXPECT_EQ(report_text(reports()[0].payload, "ip"), "10.1.2.3");
    // Mid-gap, the machine gets another address. The address is read before the 3 s
    // pause, so the report after next is the first that must carry it.
    std::this_thread::sleep_until(reports()[0].at + 1500ms);
    root.write("ip", "10.9.8.7\n");
    ASSERT_TRUE(poll_until([&] { return reports().size() >= 4; }, 15s)) << d.log_text();

    const std::vector<Received> r = reports();
    EXPECT_EQ(report_text(r[2].payload, "ip"), "10.9.8.7");
    EXPECT_EQ(report_text(r[3].payload, "ip"), "10.9.8.7");
    // The gaps: the 3 s pause plus the report's own time. Each gap leaves room for a
    // late delivery on a loaded machine; their mean, which only the ends blur, is tighter.
    auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    for (size_t i = 1; i < r.size(); ++i) {
        const double gap = seconds(r[i].at - r[i - 1].at);
        EXPECT_GE(gap, 2.2) << "report " << i;
        EXPECT_LE(gap, 4.8) << "report " << i;
    }
    const double mean = seconds(r.back().at - r.front().at) / static_cast<double>(r.size() - 1);
    EXPECT_GE(mean, 2.8);
    EXPECT_LE(mean, 3.6);
}

}  // namespace
