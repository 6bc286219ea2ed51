// The handler's log lines for a table of commands while the telemetry thread reports:
// every line there, the commands' in the order they log them, none torn or lost.
#include <gtest/gtest.h>

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "actuation/models.h"
#include "common/delay.h"
#include "common/log.h"
#include "mqtt/mqtt.h"
#include "platform/sim.h"
#include "support/part_test.h"
#include "support/poll.h"

namespace {

using Lines = std::vector<std::string>;

struct Command {
    std::string payload;
    Lines log;
};

void deliver(const std::string& payload)
{
    mosquitto_message m{};
    m.payload = const_cast<char*>(payload.data());
    m.payloadlen = static_cast<int>(payload.size());
    on_message(nullptr, nullptr, &m);
}

using CommandLog = PartTest;

TEST_F(CommandLog, LinesOfCommandsBesideTelemetryKeepTheirOrder)
{
    model_by_index(1)->setup();
    // What one report logs, alone.
    const size_t before = root.log_messages().size();
    mqtt_wirte();
    const Lines all_before = root.log_messages();
    const Lines report(all_before.begin() + static_cast<long>(before), all_before.end());
    ASSERT_FALSE(report.empty());
    const size_t mark = all_before.size();

    const std::vector<Command> table{
        {R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":7,"val":60},"pin_setctrl":{}}})",
         {"message_type: 3", "typeTemp:7", "modeTemp:1", "valTemp:60", "进入pwm控制"}},
        {R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":16,"val":1}}})",
         {"message_type: 4", "pinTemp:16", "valTemp:1", "pin:16,1", "进入引脚控制"}},
        {R"({"head":{"message_type":9},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})", {"message_type: 9"}},
        {R"({"down":{"site":{"name":"fw","url":"u"}},"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"type":0,"val":90},"pin_setctrl":{}}})",
         {"Site Name: fw", "Site URL: u", "接收到dowwnload下载", "message_type: 3", "typeTemp:0", "modeTemp:2",
          "valTemp:90", "进入pwm控制"}},
        {R"({"head":nope})", {"Error before: [nope}]"}},
        {R"({"head":{"message_type":3},"body":[]})", {"没有接收到控制信息，代码编号：1"}},
    };

    // Reports on a thread of their own, as the telemetry thread makes them.
    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    std::thread telemetry([&] {
        while (!stop.load()) {
            mqtt_wirte();  // no client: built and logged
            reports.fetch_add(1);
        }
    });
    // Rounds of the table until twenty reports came out among them (or a deadline).
    EXPECT_TRUE(poll_until([&] { return reports.load() > 0; }, std::chrono::seconds(10)));
    const int first = reports.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    Lines expected;
    int rounds = 0;
    while (rounds < 50 || (reports.load() - first < 20 && std::chrono::steady_clock::now() < deadline)) {
        for (const Command& c : table) {
            deliver(c.payload);
            expected.insert(expected.end(), c.log.begin(), c.log.end());
        }
        ++rounds;
    }
    EXPECT_GE(reports.load() - first, 20) << "too few reports among the commands";
    stop.store(true);
    telemetry.join();
    my_log_close();

    const Lines all = root.log_messages();
    Lines handler;
    int report_lines = 0;
    for (size_t i = mark; i < all.size(); ++i) {
        if (std::find(report.begin(), report.end(), all[i]) != report.end())
            ++report_lines;
        else
            handler.push_back(all[i]);
    }
    EXPECT_EQ(handler, expected);
    EXPECT_EQ(report_lines, reports.load() * static_cast<int>(report.size()));
    EXPECT_GT(reports.load(), 0);
}

}  // namespace
