// The command handler in-process: a payload as the broker delivers it → the simulated
// board's writes and the handler's log lines.
#include <gtest/gtest.h>

#include <mosquitto.h>

#include <cstring>
#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "actuation/gpio_common.h"
#include "actuation/gpio_pwm_tank0202.h"
#include "actuation/models.h"
#include "common/delay.h"
#include "common/log.h"
#include "mqtt/mqtt.h"
#include "platform/sim.h"
#include "support/control_api.h"
#include "support/part_test.h"

namespace {

using Lines = std::vector<std::string>;

// gStart 0 after the reset: well past the start, no message is stale.
class CommandTest : public PartTest {
protected:
    // Sets the model up as the daemon does at start; later marks start after it.
    void set_up_model(int index)
    {
        model_by_index(index)->setup();
        trace_mark = root.trace().size();
        log_mark = root.log_messages().size();
    }

    static void deliver(const std::string& payload, bool retain = false)
    {
        mosquitto_message m{};
        m.topic = const_cast<char*>("app2dev/RC010100000001");
        m.payload = const_cast<char*>(payload.data());
        m.payloadlen = static_cast<int>(payload.size());
        m.retain = retain;
        on_message(nullptr, nullptr, &m);
    }

    Lines writes() const
    {
        return trace_compact(
            trace_ops(trace_since(root.trace(), trace_mark), {"digitalWrite", "pwmWrite", "softPwmWrite", "shell"}));
    }
    Lines logged() const
    {
        Lines all = root.log_messages();
        return Lines(all.begin() + static_cast<long>(std::min(log_mark, all.size())), all.end());
    }

    size_t trace_mark = 0;
    size_t log_mark = 0;
};

std::string drive(const std::string& pwm_ctrl, const std::string& extra_body = R"(,"pin_setctrl":{})")
{
    return R"({"head":{"message_type":3},"body":{"pwm_ctrl":)" + pwm_ctrl + extra_body + "}}";
}

std::string pin(int model_type, const std::string& pin_setctrl)
{
    return R"({"head":{"message_type":)" + std::to_string(model_type) + R"(},"body":{"pwm_ctrl":{},"pin_setctrl":)" +
           pin_setctrl + "}}";
}

const Lines kDrive60{"message_type: 3", "typeTemp:0", "modeTemp:1", "valTemp:60", "进入pwm控制"};

// Car 0101 at rest (throttle and steering at 75, every level low), then the reboot.
Lines car0101_rest_then_reboot()
{
    Lines rest{"pwmWrite(21,75)", "pwmWrite(2,75)"};
    for (int p : {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27})
        rest.push_back("digitalWrite(" + std::to_string(p) + ",0)");
    rest.push_back("shell(sudo reboot)");
    return rest;
}

struct PayloadCase {
    const char* name;
    int model_index;
    std::string payload;
    Lines writes;  // digitalWrite, pwmWrite, softPwmWrite and shell, in order
    Lines log;  // every log line after the model's set-up
    int32_t message_type = 10086;
};

void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class PayloadTest : public CommandTest, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(PayloadTest, WritesAndLogs)
{
    const PayloadCase& c = GetParam();
    set_up_model(c.model_index);
    deliver(c.payload);
    EXPECT_EQ(writes(), c.writes);
    EXPECT_EQ(logged(), c.log);
    EXPECT_EQ(gmessage_type, c.message_type);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PayloadTest,
    ::testing::Values(
        // Car 0101 forward at 60: pin 21 to 70; the triple is type, mode, val.
        PayloadCase{"drive",
                    1,
                    drive(R"({"mode":1,"type":7,"val":60})"),
                    {"pwmWrite(21,70)"},
                    {"message_type: 3", "typeTemp:7", "modeTemp:1", "valTemp:60", "进入pwm控制"},
                    3},
        PayloadCase{"drive_without_pin_setctrl",
                    1,
                    drive(R"({"mode":1,"type":0,"val":60})", ""),
                    {},
                    {"没有接收到控制信息，代码编号：2"}},
        PayloadCase{"reboot_needs_both_objects",
                    1,
                    R"({"head":{"message_type":1},"body":{"pin_setctrl":{}}})",
                    {},
                    {"没有接收到控制信息，代码编号：2"}},
        PayloadCase{"reboot", 1, pin(1, "{}"), car0101_rest_then_reboot(), {"message_type: 1", "重启成功"}, 1},
        PayloadCase{"refresh",
                    1,
                    pin(2, "{}"),
                    {R"(shell(xdotool search --class "chromium-browser"))"},
                    // once from the refresh itself, once from the dispatch after it
                    {"message_type: 2", "刷新成功", "刷新成功"},
                    2},
        PayloadCase{"unknown_type_only_recorded", 1, pin(9, "{}"), {}, {"message_type: 9"}, 9},
        // 300 is 44 in its low byte (forward 0..49: pin 21 at rest, 75); -1 is 255, past every
        // band: no command.
        PayloadCase{"val_300_is_44",
                    1,
                    drive(R"({"mode":1,"type":0,"val":300})"),
                    {"pwmWrite(21,75)"},
                    {"message_type: 3", "typeTemp:0", "modeTemp:1", "valTemp:44", "进入pwm控制"},
                    3},
        PayloadCase{"val_minus_1_is_255",
                    1,
                    drive(R"({"mode":1,"type":0,"val":-1})"),
                    {},
                    {"message_type: 3", "typeTemp:0", "modeTemp:1", "valTemp:255",
                     "Refused drive command mode 1 val 255: no row of car 0101's table drives it (nothing written, the "
                     "watchdog not fed)",
                     "进入pwm控制"},
                    3},
        PayloadCase{"val_1e309_saturates_to_255",
                    1,
                    drive(R"({"mode":1,"type":0,"val":1e309})"),
                    {},
                    {"message_type: 3", "typeTemp:0", "modeTemp:1", "valTemp:255",
                     "Refused drive command mode 1 val 255: no row of car 0101's table drives it (nothing written, the "
                     "watchdog not fed)",
                     "进入pwm控制"},
                    3},
        PayloadCase{"capitals_accepted",
                    1,
                    R"({"HEAD":{"Message_Type":3},"Body":{"PWM_CTRL":{"MODE":1,"Type":0,"vAl":60},"PIN_SETCTRL":{}}})",
                    {"pwmWrite(21,70)"},
                    kDrive60,
                    3},
        PayloadCase{
            "message_type_3_9_is_3",
            1,
            R"({"head":{"message_type":3.9},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":60},"pin_setctrl":{}}})",
            {"pwmWrite(21,70)"},
            kDrive60,
            3},
        PayloadCase{"message_type_not_a_number",
                    1,
                    R"({"head":{"message_type":"3"},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})",
                    {},
                    {"没有接收到控制信息，代码编号：3"}},
        PayloadCase{"body_not_an_object",
                    1,
                    R"({"head":{"message_type":3},"body":[]})",
                    {},
                    {"没有接收到控制信息，代码编号：1"}},
        // Missing numbers read as 0: mode 0 has no table on the car, no command.
        PayloadCase{"drive_missing_numbers",
                    1,
                    drive("{}"),
                    {},
                    {"message_type: 3", "typeTemp:0", "modeTemp:0", "valTemp:0",
                     "Refused drive command mode 0 val 0: no row of car 0101's table drives it (nothing written, the "
                     "watchdog not fed)",
                     "进入pwm控制"},
                    3},
        // Tank 0201: pin 21 is a plain output; 256 is level 0, 2 is level 1.
        PayloadCase{"pin_val_256_is_low",
                    3,
                    pin(4, R"({"pin":21,"val":256})"),
                    {"digitalWrite(21,0)"},
                    {"message_type: 4", "pinTemp:21", "valTemp:0", "pin:21,0", "进入引脚控制"},
                    4},
        PayloadCase{"pin_val_2_is_high",
                    3,
                    pin(4, R"({"PIN":21,"Val":2})"),
                    {"digitalWrite(21,1)"},
                    {"message_type: 4", "pinTemp:21", "valTemp:1", "pin:21,1", "进入引脚控制"},
                    4},
        PayloadCase{"pin_not_in_the_profile",
                    3,
                    pin(4, R"({"pin":3,"val":1})"),
                    {},
                    {"message_type: 4", "pinTemp:3", "valTemp:1", "进入引脚控制"},
                    4},
        // Car 0102: its direction pin 26 belongs to the drive, a pin command is refused.
        PayloadCase{"pin_on_the_drive_refused",
                    2,
                    pin(4, R"({"pin":26,"val":1})"),
                    {},
                    {"message_type: 4", "pinTemp:26", "valTemp:1",
                     "Refused pin command on pin 26: car 0102's drive writes it (nothing written, the watchdog not "
                     "fed)",
                     "进入引脚控制"},
                    4},
        // Tank 0202: the firing pin 27 is soft PWM; level 0 ends the recoil on pin 2.
        PayloadCase{"tank0202_fire_pin_off",
                    4,
                    pin(4, R"({"pin":27,"val":0})"),
                    {"softPwmWrite(27,0)", "pwmWrite(2,75)"},
                    {"message_type: 4", "pinTemp:27", "valTemp:0", "pin:27,70", "进入引脚控制"},
                    4},
        PayloadCase{"only_down",
                    1,
                    R"({"down":{"site":{"name":"fw","url":"http://x/fw"},"type":{"suf":"bin","sername":"s1"}}})",
                    {},
                    {"Site Name: fw", "Site URL: http://x/fw", "Type Suf: bin", "Type Sername: s1",
                     "接收到dowwnload下载", "没有接收到控制信息，代码编号：3"}},
        PayloadCase{
            "down_with_a_command",
            1,
            R"({"down":{"site":{"name":"fw"}},"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":60},"pin_setctrl":{}}})",
            {"pwmWrite(21,70)"},
            {"接收到dowwnload下载", "message_type: 3", "typeTemp:0", "modeTemp:1", "valTemp:60", "进入pwm控制"},
            3},
        PayloadCase{"not_json", 1, R"({"head":nope})", {}, {"Error before: [nope}]"}},
        PayloadCase{"empty_payload", 1, "", {}, {}},
        PayloadCase{
            "id_change_needs_both_texts",
            1,
            R"({"device_id":{"id":"RC010100000002"},"head":{"message_type":1},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})",
            {},
            {"设备号更改缺少字符串 id 或 date，未执行", "接收到设备号更改"}},
        PayloadCase{"id_change_not_an_object",
                    1,
                    R"({"device_id":"RC010100000002"})",
                    {},
                    {"设备号更改缺少字符串 id 或 date，未执行", "接收到设备号更改"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandTest, IdChangeWinsOverACommandInTheSameMessage)
{
    root.write("Deviceld.txt", "RC010100000001\n");
    set_up_model(1);
    deliver(R"({"device_id":{"id":"RC010100000002","date":"202612220400"},)"
            R"("head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":60},"pin_setctrl":{}}})");
    // Car 0101 at rest before the reboot; the drive of the same message never ran.
    EXPECT_EQ(writes(), car0101_rest_then_reboot());
    EXPECT_EQ(root.read("Deviceld.txt"), "RC010100000002");
    EXPECT_EQ(root.read("deviceback/Deviceld.txt.202612220400"), "RC010100000001\n");
    const Lines log = logged();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(Lines(log.end() - 3, log.end()),
              (Lines{"设备ID: RC010100000002", "日期: 202612220400", "接收到设备号更改"}));
    EXPECT_EQ(gmessage_type, 10086);
}

TEST_F(CommandTest, RebootRestsTheOutputsFirstAndNothingDrivesAfterIt)
{
    set_up_model(1);
    deliver(drive(R"({"mode":1,"type":0,"val":60})"));
    deliver(pin(1, "{}"));
    deliver(drive(R"({"mode":1,"type":0,"val":60})"));  // while the board goes down
    Lines expected{"pwmWrite(21,70)"};
    for (const std::string& w : car0101_rest_then_reboot())
        expected.push_back(w);
    EXPECT_EQ(writes(), expected);
}

TEST_F(CommandTest, MessageInsideTheStaleWindowIsDropped)
{
    set_up_model(1);
    gStart = monotonic_seconds() - 4;
    deliver(drive(R"({"mode":1,"type":0,"val":60})"));
    EXPECT_EQ(writes(), Lines{});
    EXPECT_EQ(logged(), Lines{"正在处理过期消息"});
    // One second later (past gStart + 4) the same message drives.
    gStart = monotonic_seconds() - 5;
    deliver(drive(R"({"mode":1,"type":0,"val":60})"));
    EXPECT_EQ(writes(), Lines{"pwmWrite(21,70)"});
}

TEST_F(CommandTest, DriveAndPinCommandsFeedTheWatchdogOthersDoNot)
{
    set_up_model(3);
    control_api::set_ticks(6);
    deliver(pin(2, "{}"));
    EXPECT_EQ(control_api::ticks(), 6);
    deliver(pin(4, R"({"pin":21,"val":1})"));
    EXPECT_EQ(control_api::ticks(), 0);
    control_api::set_ticks(6);
    deliver(drive(R"({"mode":1,"type":0,"val":60})"));
    EXPECT_EQ(control_api::ticks(), 0);
    // Model 0201 has no drive function: the triple is stored, nothing is driven.
    EXPECT_EQ(gvalt[0], 0);
    EXPECT_EQ(gvalt[1], 1);
    EXPECT_EQ(gvalt[2], 60);
    // The refresh only looks for browser windows (none on the simulated board).
    EXPECT_EQ(writes(), (Lines{R"(shell(xdotool search --class "chromium-browser"))", "digitalWrite(21,1)"}));
}

// Hostile payloads: each is refused or read safely, and the next drive still drives.
TEST_F(CommandTest, AnyBytesLeaveTheHandlerServing)
{
    set_up_model(1);
    const std::vector<std::string> payloads{
        std::string(1 << 20, '['),
        std::string(1 << 20, '{'),
        std::string("{\"head\":{\"message_type\":3}\0,\"body\":{}}", 36),
        std::string("\0\0\0", 3),
        "\xff\xfe{\"head\"",
        R"({"head":{"message_type":1e309},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})",
        R"({"head":{"message_type":-1e309},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})",
        R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":[],"type":{},"val":"60"},"pin_setctrl":null}})",
        R"({"head":{"message_type":4},"body":{"pwm_ctrl":1,"pin_setctrl":{"pin":true,"val":true}}})",
        R"({"device_id":{"id":null,"date":5}})",
        R"({"down":{"site":[],"type":"x"}})",
        "[]",
        "null",
    };
    for (const std::string& p : payloads)
        deliver(p);
    // Nothing drove: a pin command of true/true reads 0/0 and pin 0 is none of the car's.
    EXPECT_EQ(writes(), Lines{});
    deliver(drive(R"({"mode":1,"type":0,"val":60})"));
    EXPECT_EQ(writes(), Lines{"pwmWrite(21,70)"});
}

// The text ends at the first NUL, as in a C string: a command that only parses with the
// NULs read as white space is no command.
TEST_F(CommandTest, TextEndsAtTheFirstNul)
{
    set_up_model(1);
    deliver(std::string(R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":60},"pin_setctrl":{)") +
            std::string(3, '\0') + "}}}");
    EXPECT_EQ(writes(), Lines{});
    EXPECT_EQ(logged(), Lines{"Error before: [\\x00\\x00\\x00}}}]"});
    deliver(std::string(1, '\0') + drive(R"({"mode":1,"type":0,"val":60})"));
    EXPECT_EQ(writes(), Lines{});
}

// The payload is parsed where it lies: nothing past its length is read, whatever follows
// it in memory (in an exactly sized block, ASan sees any read beyond).
TEST_F(CommandTest, PayloadIsReadWithinItsLengthOnly)
{
    set_up_model(1);
    auto deliver_cut = [](const std::string& bytes, size_t length) {
        std::unique_ptr<char[]> block(new char[bytes.size()]);
        std::memcpy(block.get(), bytes.data(), bytes.size());
        mosquitto_message m{};
        m.payload = block.get();
        m.payloadlen = static_cast<int>(length);
        on_message(nullptr, nullptr, &m);
    };
    const std::string command = drive(R"({"mode":1,"type":0,"val":60})");
    deliver_cut(command, command.size());
    deliver_cut(R"({"head":nope}SECRET)", 13);
    deliver_cut(R"({"head":{"message_type":3},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})", 8);
    EXPECT_EQ(writes(), Lines{"pwmWrite(21,70)"});
    Lines expected = kDrive60;
    expected.insert(expected.end(), {"Error before: [nope}]", "Error before: []"});
    EXPECT_EQ(logged(), expected);
}

// Trees larger than the parse's arena go on in the heap, whole; the next command after
// them parses as ever.
TEST_F(CommandTest, MessagesLargerThanTheArenaAreReadWhole)
{
    set_up_model(1);
    // Within the command cap, but their trees outgrow the 16 KiB arena: a node is some
    // 64 bytes, whatever the text.
    const std::string url = "http://x/" + std::string(4000, 'u');
    std::string many;
    for (int i = 0; i < 330; ++i)
        many += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    ASSERT_LE(many.size() + 100, size_t{kCommandMaxBytes});
    deliver(R"({"down":{"site":{"name":"fw","url":")" + url + R"("}}})");
    deliver(R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":60},"pin_setctrl":{})" + many +
            "}}");
    deliver(drive(R"({"mode":1,"type":0,"val":150})"));
    EXPECT_EQ(writes(), (Lines{"pwmWrite(21,70)", "pwmWrite(21,60)"}));
    // The URL is logged cut at 256 bytes, with its length.
    Lines expected{"Site Name: fw", "Site URL: http://x/" + std::string(247, 'u') + " … (4009 bytes)",
                   "接收到dowwnload下载", "没有接收到控制信息，代码编号：3"};
    expected.insert(expected.end(), kDrive60.begin(), kDrive60.end());
    expected.insert(expected.end(), {"message_type: 3", "typeTemp:0", "modeTemp:1", "valTemp:150", "进入pwm控制"});
    EXPECT_EQ(logged(), expected);
}

// What the broker may deliver that is no fresh command: a retained message (replayed at
// every subscription), a payload far larger than any command.
struct DropCase {
    const char* name;
    std::string payload;
    bool retain;
    std::string logged;  // the one line logged
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class DropTest : public CommandTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DropTest, IsDroppedWithOneLineAndTheNextCommandDrives)
{
    const DropCase& c = GetParam();
    set_up_model(1);
    deliver(c.payload, c.retain);
    EXPECT_EQ(writes(), Lines{});
    EXPECT_EQ(logged(), Lines{c.logged});
    EXPECT_EQ(gmessage_type, 10086);
    deliver(drive(R"({"mode":1,"type":0,"val":60})"));
    EXPECT_EQ(writes(), Lines{"pwmWrite(21,70)"});
}

// A drive command padded with blanks to n bytes: still a valid command.
std::string drive_of_size(size_t n)
{
    std::string p = drive(R"({"mode":1,"type":0,"val":60})");
    p.resize(n, ' ');
    return p;
}

const std::string kRetainedNotice =
    "Dropped a retained message on app2dev/RC010100000001 (%d bytes): only fresh commands are taken";

std::string retained_notice(const std::string& payload)
{
    std::string text = kRetainedNotice;
    return text.replace(text.find("%d"), 2, std::to_string(payload.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DropTest,
    ::testing::Values(
        DropCase{"retained_drive", drive(R"({"mode":1,"type":0,"val":200})"), true,
                 retained_notice(drive(R"({"mode":1,"type":0,"val":200})"))},
        DropCase{"retained_reboot", pin(1, "{}"), true, retained_notice(pin(1, "{}"))},
        DropCase{"retained_id_change", R"({"device_id":{"id":"RC010200000002","date":"202412251430"}})", true,
                 retained_notice(R"({"device_id":{"id":"RC010200000002","date":"202412251430"}})")},
        DropCase{"over_4_kib", drive_of_size(4 * 1024 + 1), false,
                 "Dropped a message of 4097 bytes: a command has at most 4096"},
        DropCase{"200_mib", std::string(200 << 20, '{'), false,
                 "Dropped a message of 209715200 bytes: a command has at most 4096"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandTest, A4KibCommandStillDrives)
{
    set_up_model(1);
    deliver(drive_of_size(4 * 1024));
    EXPECT_EQ(writes(), Lines{"pwmWrite(21,70)"});
}

// Payload text in the log: escaped, cut, one line per message.
TEST_F(CommandTest, PayloadTextCannotForgeOrFloodTheLog)
{
    set_up_model(1);
    const std::string forged = "x\n2026-12-22 09:00:00.000 [NOTICE] 收到信号 SIGTERM，输出已停止，程序退出";
    const std::string size_before = root.log();
    deliver(forged);
    deliver("x\x1b]0;owned\x07\x1b[2J");
    deliver(std::string(1 << 20, 'z'));  // 1 MiB: over the cap, dropped unparsed
    deliver(std::string(4000, 'z'));  // under the cap, not JSON
    deliver(R"({"down":{"site":{"name":"a\nb","url":"\u001b[31m"},"type":{"suf":"s","sername":"\r"}}})");
    EXPECT_EQ(logged(), (Lines{
                            "Error before: [x\\n2026-12-22 09:00:00.000 [NOTICE] 收到信号 SIGTERM，输出已停止，程序退出]",
                            "Error before: [x\\x1b]0;owned\\x07\\x1b[2J]",
                            "Dropped a message of 1048576 bytes: a command has at most 4096",
                            "Error before: [" + std::string(256, 'z') + " … (4000 bytes)]",
                            "Site Name: a\\nb",
                            "Site URL: \\x1b[31m",
                            "Type Suf: s",
                            "Type Sername: \\r",
                            "接收到dowwnload下载",
                            "没有接收到控制信息，代码编号：3",
                        }));
    // Every message one line, and small.
    const std::string log = root.log();
    EXPECT_EQ(std::count(log.begin() + static_cast<long>(size_before.size()), log.end(), '\n'), 10);
    EXPECT_LT(log.size() - size_before.size(), 10u * 1024u);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

}  // namespace
