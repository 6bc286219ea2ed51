// The device identity of the whole daemon through a real broker: an ID change that moves
// a machine to new topics across the reboot and one that would change its model (refused),
// a start on the newest backup when the ID file is missing, and machines without a model
// on the fallback topics: renamed within their key, never given another.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/daemon.h"
#include "support/scenario.h"
#include "support/tempdir.h"
#include "support/trace.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kFallback = "00000000000000";
// Accepted by every model and changing nothing: its log line shows the daemon is
// subscribed and past its stale-message window.
constexpr const char* kProbe = R"({"head":{"message_type":0},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})";

class IdentityScenario : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(app.connect());
    }

    void start() { daemon = std::make_unique<DaemonProcess>(root.path(), broker.daemon_env()); }

    // The "reboot" that an ID change asks for: the same root, a fresh process and trace.
    // The log lives in the root and goes on across it: what follows is read after the mark.
    void reboot()
    {
        log_mark = daemon->log_text().size();
        daemon.reset();
        start();
    }

    std::string log_since_start() const { return daemon->log_text().substr(log_mark); }
    bool logged(const std::string& text) const { return log_since_start().find(text) != std::string::npos; }
    ::testing::AssertionResult started_up()
    {
        if (poll_until([&] { return logged("程序初始化成功"); }, 10s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no start-up\n" << log_since_start() << daemon->stderr_text();
    }

    // Waits for a report on dev2app/<id> that names that ID's command topic.
    ::testing::AssertionResult report_on(const std::string& id)
    {
        const std::string topic = protocol::report_topic(id);
        if (!app.wait_for([&](const auto& m) { return !on_topic(m, topic).empty(); }, 10s))
            return ::testing::AssertionFailure() << "no report on " << topic << "\n" << daemon->log_text();
        const std::string payload = on_topic(app.messages(), topic).back().payload;
        if (report_text(payload, "ID") != protocol::command_topic(id))
            return ::testing::AssertionFailure() << "report names another ID: " << payload;
        return ::testing::AssertionSuccess();
    }

    // Sends the probe until the daemon takes commands on app2dev/<id>.
    ::testing::AssertionResult commands_live(const std::string& id)
    {
        const int before = daemon->log_count("message_type: 0");
        if (publish_until(app, protocol::command_topic(id), kProbe,
                          [&] { return daemon->log_count("message_type: 0") > before; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no command taken on app2dev/" << id << "\n" << daemon->log_text();
    }

    // Sends the ID change once and checks what it leaves before the reboot.
    void rename(const std::string& from_topic, const std::string& old_line, const std::string& id,
                const std::string& date)
    {
        ASSERT_TRUE(app.publish(protocol::command_topic(from_topic), rename_command(id, date)));
        ASSERT_TRUE(poll_until([&] { return logged("接收到设备号更改"); }, 5s)) << log_since_start();
        const auto shells = trace_ops(daemon->trace(), "shell");
        ASSERT_FALSE(shells.empty());
        EXPECT_EQ(shells.back().command, "sudo reboot");
        EXPECT_EQ(root.read("Deviceld.txt"), id);
        EXPECT_EQ(root.read("deviceback/Deviceld.txt." + date), old_line);
        // Until the board restarts, the old identity stays in force.
        EXPECT_TRUE(daemon->running());
    }

    TempDir root;
    Broker broker;
    TestClient app{broker};
    std::unique_ptr<DaemonProcess> daemon;
    size_t log_mark = 0;
};

TEST_F(IdentityScenario, IdChangeRestartsOnTheNewTopics)
{
    const std::string old_id = "RC030100000021";
    const std::string new_id = "RC030100000022";
    root.write("Deviceld.txt", old_id + "\n");
    ASSERT_TRUE(app.subscribe(protocol::report_topic(old_id)));
    ASSERT_TRUE(app.subscribe(protocol::report_topic(new_id)));
    start();
    ASSERT_TRUE(report_on(old_id));
    ASSERT_TRUE(commands_live(old_id));
    // Driving when the change arrives: every output (the boat's duties and levels) is at
    // rest, 0, before the reboot command runs.
    ASSERT_TRUE(app.publish(protocol::command_topic(old_id), drive_command(1, 120)));  // duty 650
    ASSERT_NO_FATAL_FAILURE(rename(old_id, old_id + "\n", new_id, "202612220430"));
    bool drove = false;
    std::map<std::pair<std::string, int>, int> last;
    for (const TraceEvent& e : daemon->trace()) {
        if (e.op == "shell" && e.command == "sudo reboot")
            break;
        if (e.op == "pwmWrite" || e.op == "digitalWrite" || e.op == "softPwmWrite") {
            last[{e.op, *e.pin}] = *e.value;
            drove = drove || (e.op == "pwmWrite" && e.pin == 2 && e.value == 650);
        }
    }
    EXPECT_TRUE(drove) << "the drive before the change never ran";
    for (const auto& [output, value] : last)
        EXPECT_EQ(value, 0) << output.first << " " << output.second << " before the reboot";

    reboot();
    ASSERT_TRUE(started_up());
    const size_t old_reports = on_topic(app.messages(), protocol::report_topic(old_id)).size();
    EXPECT_TRUE(logged("1:app2dev/" + new_id + ",2:dev2app/" + new_id + ",3:" + new_id)) << daemon->log_text();
    EXPECT_TRUE(logged("[INFO] 使用型号0301"));
    // The boat's set-up again: hardware PWM channels, no software PWM.
    EXPECT_TRUE(trace_ops(daemon->trace(), "softPwmCreate").empty());
    EXPECT_FALSE(trace_ops(daemon->trace(), "pwmSetRange").empty());
    ASSERT_TRUE(report_on(new_id));
    ASSERT_TRUE(commands_live(new_id));

    // A command on the old topic is not taken; one on the new topic that follows it is.
    const double t0 = trace_now();
    ASSERT_TRUE(app.publish(protocol::command_topic(old_id), drive_command(1, 60)));  // duty 300
    ASSERT_TRUE(app.publish(protocol::command_topic(new_id), drive_command(1, 120)));  // duty 650
    ASSERT_TRUE(daemon->wait_for_trace(
        [&](const auto& ev) { return first_event(ev, is_write("pwmWrite", 2, 650), t0).has_value(); }, 5s))
        << daemon->log_text();
    EXPECT_FALSE(first_event(daemon->trace(), is_write("pwmWrite", 21, 300), t0));
    EXPECT_EQ(on_topic(app.messages(), protocol::report_topic(old_id)).size(), old_reports)
        << "the old ID still reports";
}

TEST_F(IdentityScenario, IdChangeToAnotherModelIsRefusedAndTheMachineServesOn)
{
    const std::string id = "RC020200000023";
    root.write("Deviceld.txt", id + "\n");
    start();
    ASSERT_TRUE(started_up());
    ASSERT_TRUE(commands_live(id));
    ASSERT_TRUE(app.publish(protocol::command_topic(id), rename_command("RC030100000023", "202612220432")));
    ASSERT_TRUE(poll_until([&] { return logged("接收到设备号更改"); }, 5s)) << log_since_start();
    EXPECT_TRUE(logged("[ERROR] 新设备ID的型号\"0301\"与运行中的型号\"0202\"不同")) << log_since_start();
    EXPECT_EQ(root.read("Deviceld.txt"), id + "\n");
    EXPECT_FALSE(root.exists("deviceback"));
    for (const TraceEvent& e : trace_ops(daemon->trace(), "shell"))
        EXPECT_NE(e.command, "sudo reboot");
    EXPECT_TRUE(commands_live(id));
}

TEST_F(IdentityScenario, MissingIdFileStartsAtOnceOnTheNewestBackup)
{
    const std::string id = "RC010200000031";
    root.write("deviceback/Deviceld.txt.202511010800", "RC030100000030\n");
    root.write("deviceback/Deviceld.txt.202612010800", id + "\n");
    ASSERT_TRUE(app.subscribe(protocol::report_topic(id)));
    start();
    ASSERT_TRUE(started_up());
    EXPECT_TRUE(logged("读取到备份文件内容: " + id));
    EXPECT_FALSE(logged("打开失败，等待中")) << "waited for the ID file";
    EXPECT_TRUE(logged("[INFO] 使用型号0102"));
    EXPECT_TRUE(logged("1:app2dev/" + id + ",2:dev2app/" + id + ",3:" + id)) << daemon->log_text();
    // Car 0102's set-up ends with its stop: drive channel 0, steering straight.
    const auto pwm = trace_compact(trace_ops(daemon->trace(), "pwmWrite"));
    ASSERT_GE(pwm.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(pwm.begin(), pwm.begin() + 2),
              (std::vector<std::string>{"pwmWrite(21,0)", "pwmWrite(2,75)"}));
    ASSERT_TRUE(report_on(id));
    // Forward at 50 on the backup's command topic: direction pin high, duty 650.
    ASSERT_TRUE(commands_live(id));
    const double t0 = trace_now();
    ASSERT_TRUE(app.publish(protocol::command_topic(id), drive_command(1, 50)));
    EXPECT_TRUE(daemon->wait_for_trace(
        [&](const auto& ev) { return first_event(ev, is_write("pwmWrite", 21, 650), t0).has_value(); }, 5s));
    EXPECT_FALSE(root.exists("Deviceld.txt")) << "the start itself writes no ID file";
}

TEST_F(IdentityScenario, UnknownModelIsReachedOnTheFallbackTopicsAndGivenNoModel)
{
    const std::string old_id = "RC999900000041";
    root.write("Deviceld.txt", old_id + "\n");
    start();
    ASSERT_TRUE(started_up());
    EXPECT_TRUE(logged("[ERROR] 没有找到设备号,尝试启用备用mqtt,topic进行改名"));
    ASSERT_TRUE(commands_live(kFallback));
    ASSERT_TRUE(app.publish(protocol::command_topic(kFallback), rename_command("RC040100000042", "202612220431")));
    ASSERT_TRUE(poll_until([&] { return logged("接收到设备号更改"); }, 5s)) << log_since_start();
    EXPECT_TRUE(logged("[ERROR] 新设备ID的型号\"0401\"与运行中的型号\"9999\"不同")) << log_since_start();
    EXPECT_EQ(root.read("Deviceld.txt"), old_id + "\n");
    for (const TraceEvent& e : trace_ops(daemon->trace(), "shell"))
        EXPECT_NE(e.command, "sudo reboot");
    EXPECT_TRUE(output_ops(daemon->trace()).empty()) << "an unknown model configures no pin";
}

TEST_F(IdentityScenario, UnfitIdIsReachedOnTheFallbackTopicsAndRenamedFromThere)
{
    const std::string old_id = "RC0401+0000041";
    const std::string new_id = "RC040100000042";
    root.write("Deviceld.txt", old_id + "\n");
    ASSERT_TRUE(app.subscribe(std::string("dev2app/") + kFallback));
    ASSERT_TRUE(app.subscribe(protocol::report_topic(new_id)));
    start();
    ASSERT_TRUE(started_up());
    EXPECT_TRUE(logged("[ERROR] 没有找到设备号,尝试启用备用mqtt,topic进行改名"));
    EXPECT_TRUE(logged(std::string("1:app2dev/") + kFallback + ",2:dev2app/" + kFallback + ",3:" + kFallback));
    EXPECT_TRUE(output_ops(daemon->trace()).empty()) << "an unknown model configures no pin";
    ASSERT_TRUE(report_on(kFallback));
    ASSERT_TRUE(commands_live(kFallback));
    ASSERT_NO_FATAL_FAILURE(rename(kFallback, old_id + "\n", new_id, "202612220431"));

    reboot();
    ASSERT_TRUE(started_up());
    EXPECT_TRUE(logged("[INFO] 使用型号0401"));
    EXPECT_FALSE(logged("没有找到设备号"));
    ASSERT_TRUE(report_on(new_id));
    // One pan step right on the new command topic: duty 60 on pin 2.
    ASSERT_TRUE(commands_live(new_id));
    const double t0 = trace_now();
    ASSERT_TRUE(app.publish(protocol::command_topic(new_id), drive_command(3, 1)));
    EXPECT_TRUE(daemon->wait_for_trace(
        [&](const auto& ev) { return first_event(ev, is_write("pwmWrite", 2, 60), t0).has_value(); }, 5s))
        << daemon->log_text();
}

}  // namespace
