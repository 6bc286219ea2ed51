// The console's logic in-process: its command line, the messages it sends, the ID it
// derives, the 10 Hz repeat of held keys, and how it reads the board's trace.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "board_view.h"
#include "console.h"
#include "support/tempdir.h"

using namespace console;

namespace {

// Command line.

struct ArgsCase {
    // Becomes part of the googletest name, so it must be unique in the suite and hold only letters
    // and digits.
    const char* name;
    std::vector<std::string> args;
    bool ok;
    // Compared only when ok is true; in the refused rows Mode::Send is a filler.
    Mode mode;
    const char* error_part;  // in the error when !ok
};

// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ArgsCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

// Each ArgsCase row runs as a test of its own, so one bad form doesn't hide the others.
class ParseArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ParseArgsTest, AcceptsTheFormsAndNamesTheBadWord)
{
    const ArgsCase& c = GetParam();
    std::string error;
    auto inv = parse_args(c.args, error);
    // An ASSERT, since the next step dereferences inv: a form refused by mistake must end the test
    // here, with the parser's error shown.
    ASSERT_EQ(inv.has_value(), c.ok) << error;
    if (c.ok)
        EXPECT_EQ(inv->mode, c.mode);
    else
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
}

// Rows come in pairs around a rule where they can. "--id" after "send raw" is the raw text and not
// an option without its value, so it parses; whether it is JSON is left to send_message.
// "RC0101000000012" has 15 characters, one more than the IDs accepted here. An empty value is
// refused with the same words as a missing one.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseArgsTest,
    ::testing::Values(
        ArgsCase{"Interactive", {"--id", "RC010100000001", "--trace", "/tmp/t"}, true, Mode::Interactive, ""},
        ArgsCase{"SendDrive", {"send", "drive", "forward", "100"}, true, Mode::Send, ""},
        ArgsCase{"IdAfterVerb", {"send", "reboot", "--id", "RC010100000001"}, true, Mode::Send, ""},
        ArgsCase{"RawJsonTakenAsIs", {"send", "raw", "--id"}, true, Mode::Send, ""},
        ArgsCase{"WatchCount", {"watch", "--count", "3", "--json"}, true, Mode::Watch, ""},
        ArgsCase{"Help", {"--help"}, true, Mode::Help, ""},
        ArgsCase{"UnknownVerb", {"drive"}, false, Mode::Send, "unknown command drive"},
        ArgsCase{"SendAlone", {"send"}, false, Mode::Send, "send needs a command"},
        ArgsCase{"UnknownOption", {"--port", "1"}, false, Mode::Send, "unknown option --port"},
        ArgsCase{"IdWithoutValue", {"watch", "--id"}, false, Mode::Send, "--id needs a value"},
        ArgsCase{"IdWithSlash", {"--id", "RC01/1", "watch"}, false, Mode::Send, "not a device ID"},
        ArgsCase{"IdTooLong", {"--id", "RC0101000000012", "watch"}, false, Mode::Send, "not a device ID"},
        ArgsCase{"CountZero", {"watch", "--count", "0"}, false, Mode::Send, "--count 0"},
        // The limits the refusal states: 1 to 1000000.
        ArgsCase{"CountHighest", {"watch", "--count", "1000000"}, true, Mode::Watch, ""},
        ArgsCase{"CountOnePastHighest", {"watch", "--count", "1000001"}, false, Mode::Send, "--count 1000001"},
        ArgsCase{"CountWithSend", {"send", "reboot", "--count", "2"}, false, Mode::Send, "belong to watch"},
        ArgsCase{"TraceWithWatch", {"watch", "--trace", "/tmp/t"}, false, Mode::Send, "interactive"},
        ArgsCase{"WatchArgument", {"watch", "now"}, false, Mode::Send, "watch takes no argument"},
        // Only whole option names, the value as the next word; one '-' starts a word.
        ArgsCase{"AbbreviatedOption", {"--tr", "/tmp/t"}, false, Mode::Send, "unknown option --tr"},
        ArgsCase{"ValueAfterEquals", {"--trace=/tmp/t"}, false, Mode::Send, "unknown option --trace=/tmp/t"},
        ArgsCase{"DoubleDashAlone", {"--", "watch"}, false, Mode::Send, "unknown option --"},
        ArgsCase{"SingleDashIsAWord", {"send", "pin", "-5", "on"}, true, Mode::Send, ""},
        ArgsCase{"EmptyValue", {"--id", "", "watch"}, false, Mode::Send, "--id needs a value"}),
    [](const auto& info) { return std::string(info.param.name); });

// Messages.

struct SendCase {
    const char* name;
    std::vector<std::string> words;
    // Also picks the branch of the test: a string means the exact text is compared, nullptr means
    // error_part is looked for.
    const char* json;  // expected message, or nullptr when refused
    const char* error_part;
    // The default lets most rows leave the field out. The rows that test the pin limits name
    // RC999900000001, which has no profile: on a known model, the list of outputs would refuse pin
    // 255 before its range mattered.
    const char* id = "RC010100000001";  // the machine it goes to
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class SendMessageTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendMessageTest, BuildsTheDaemonsMessageOrRefuses)
{
    const SendCase& c = GetParam();
    std::string error;
    // The model is an input because the pin check depends on it; the same words can be accepted
    // for one machine and refused for another.
    auto m = send_message(c.words, model_for_id(c.id), error);
    if (c.json) {
        ASSERT_TRUE(m) << error;
        // Compared as text, so the order of the members and the lack of spaces are part of what is
        // expected.
        EXPECT_EQ(*m, c.json);
    } else {
        // Googletest evaluates the streamed part only on failure, when m does hold a message, so
        // *m is never read from an empty optional.
        ASSERT_FALSE(m) << *m;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
}

// The directions appear in the JSON as numbers: forward is mode 1, reverse 2, right 4. A val of 0
// is accepted, as it is how a stop is sent. "raw" passes an object through unchanged, even with
// message type 7, and refuses only what isn't a JSON object. The date is checked against the
// calendar as well as for its form: 202602301200 has twelve digits but names 30 February.
INSTANTIATE_TEST_SUITE_P(
    Words, SendMessageTest,
    ::testing::Values(
        SendCase{"DriveForward",
                 {"drive", "forward", "120"},
                 R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":120},"pin_setctrl":{}}})",
                 ""},
        SendCase{"DriveRight",
                 {"drive", "right", "0"},
                 R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":4,"type":0,"val":0},"pin_setctrl":{}}})",
                 ""},
        SendCase{"PinOn",
                 {"pin", "26", "on"},
                 R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":26,"val":1}}})",
                 ""},
        SendCase{"PinOff",
                 {"pin", "16", "off"},
                 R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":16,"val":0}}})",
                 ""},
        // Reboot and refresh need both control objects, or the daemon ignores them.
        SendCase{"Reboot", {"reboot"}, R"({"head":{"message_type":1},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})", ""},
        SendCase{"Refresh", {"refresh"}, R"({"head":{"message_type":2},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})", ""},
        SendCase{"Rename",
                 {"rename", "RC020200000007", "202612220455"},
                 R"({"device_id":{"id":"RC020200000007","date":"202612220455"}})",
                 ""},
        SendCase{"Raw", {"raw", R"({"head":{"message_type":7}})"}, R"({"head":{"message_type":7}})", ""},
        // The stated limits, 0 to 255: the highest accepted, one above refused.
        SendCase{"DriveValHighest",
                 {"drive", "reverse", "255"},
                 R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"type":0,"val":255},"pin_setctrl":{}}})",
                 ""},
        SendCase{"DriveValTooBig", {"drive", "forward", "256"}, nullptr, "VAL 256"},
        SendCase{"PinHighestOfAnUnknownModel",
                 {"pin", "255", "on"},
                 R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":255,"val":1}}})",
                 "",
                 "RC999900000001"},
        SendCase{"PinTooBig", {"pin", "256", "on"}, nullptr, "PIN 256", "RC999900000001"},
        SendCase{"PinNegative", {"pin", "-1", "on"}, nullptr, "PIN -1", "RC999900000001"},
        SendCase{"DriveValNegative", {"drive", "forward", "-1"}, nullptr, "VAL -1"},
        SendCase{"DriveValText", {"drive", "forward", "10x"}, nullptr, "VAL 10x"},
        SendCase{"DriveUp", {"drive", "up", "10"}, nullptr, "up is not forward"},
        SendCase{"DriveShort", {"drive", "forward"}, nullptr, "expected"},
        SendCase{"PinNotOfModel", {"pin", "21", "on"}, nullptr, "pin 21 is not an output of the car 0101"},
        SendCase{"PinLevel", {"pin", "26", "1"}, nullptr, "1 is not on or off"},
        SendCase{"RebootExtra", {"reboot", "now"}, nullptr, "expected"},
        SendCase{"RenameBadId", {"rename", "a+b", "202612220455"}, nullptr, "a+b is not a device ID"},
        SendCase{"RenameBadDate", {"rename", "RC020200000007", "2026-12-22"}, nullptr, "not a date"},
        SendCase{"RenameNoSuchDay", {"rename", "RC020200000007", "202602301200"}, nullptr, "not a date"},
        SendCase{"RawNotJson", {"raw", "{oops"}, nullptr, "not a JSON object"},
        SendCase{"RawNotObject", {"raw", "[1]"}, nullptr, "not a JSON object"},
        SendCase{"Unknown", {"fire"}, nullptr, "unknown command fire"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendMessage, PinsOfAnotherModelFollowItsProfile)
{
    std::string error;
    // The tank 0201 drives pins 2 and 21 as plain outputs; the 0202 has soft PWM on 27.
    EXPECT_TRUE(send_message({"pin", "21", "on"}, model_for_id("RC020100000001"), error)) << error;
    // Pin 27 is in this model's soft_pwm list and not in its outputs, so the check has to look at
    // both.
    EXPECT_TRUE(send_message({"pin", "27", "on"}, model_for_id("RC020200000001"), error)) << error;
    // Pin 10 is an output of the 0201 but not of the 0202: the four digits after RC choose the
    // profile, and sharing the leading 02 is not enough.
    EXPECT_FALSE(send_message({"pin", "10", "on"}, model_for_id("RC020200000001"), error));
}

// Device ID and models.

TEST(ModelForId, OutputsAreTheDaemonsProfiles)
{
    // The code is the four digits after RC read as a number, so 0101 gives 101. An ID with an
    // unknown key gives code 0 and two empty lists.
    struct {
        const char* id;
        uint16_t code;
        std::vector<int> outputs, soft;
    } cases[] = {
        {"RC010100000001", 101, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}},
        {"RC020100000001", 201, {2, 5, 6, 7, 10, 16, 20, 21, 22, 23, 24, 25, 26, 27}, {}},
        {"RC020200000001", 202, {5, 6, 7, 16, 20, 22, 23, 24, 26}, {27}},
        {"RC040100000001", 401, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26}, {27}},
        {"RC999900000001", 0, {}, {}},
    };
    for (const auto& c : cases) {
        Model m = model_for_id(c.id);
        EXPECT_EQ(m.code, c.code) << c.id;
        // Vector equality includes the order, so a profile with the same pins in another order
        // fails here.
        EXPECT_EQ(m.outputs, c.outputs) << c.id;
        EXPECT_EQ(m.soft_pwm, c.soft) << c.id;
    }
}

TEST(TopicId, FollowsTheDaemonsReadingOfTheIdFile)
{
    // The line feed comes after the 14th byte and is cut off with whatever follows it.
    EXPECT_EQ(topic_id_from_line("RC010100000001\n"), "RC010100000001");
    EXPECT_EQ(topic_id_from_line("RC0301000000019999\n"), "RC030100000001");  // cut to 14 bytes
    EXPECT_EQ(topic_id_from_line("RC999900000001\n"), "00000000000000");  // unknown model key
    EXPECT_EQ(topic_id_from_line("RC0101\n"), "00000000000000");  // the line feed is inside the 14 bytes
    // The length is 14 and the model key 0101 is known, so the '+' alone is what turns this ID
    // into zeros.
    EXPECT_EQ(topic_id_from_line("RC0101+0000001"), "00000000000000");
}

TEST(ArrowMode, ThePanTiltHeadTurnsLeftOnMode4)
{
    // Only left and right swap, and only for 401. The left arrow there sends kRight, which is mode
    // 4 in the message; cars and tanks keep the arrow's own mode.
    EXPECT_EQ(arrow_mode(401, kLeft), kRight);
    EXPECT_EQ(arrow_mode(401, kRight), kLeft);
    EXPECT_EQ(arrow_mode(401, kForward), kForward);  // up tilts up
    EXPECT_EQ(arrow_mode(101, kLeft), kLeft);
    EXPECT_EQ(arrow_mode(202, kRight), kRight);
}

// Telemetry.

TEST(Report, ReadsTheDaemonsMembers)
{
    // The names "V:", "I:" and "Tem:" include their colon and must match with it. The two raw
    // strings join into one JSON text. The version arrives with a line feed, which has to be gone
    // from the one-line report.
    auto r = parse_report(R"({"body":{"ip":"10.0.0.5","ID":"app2dev/RC010100000001","V:":"11.87","I:":"-0.05",)"
                          R"("Tem:":"45.23°C","version":"1.4.2\n"},"head":{"message_type":1}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(report_line(*r), "V 11.87  I -0.05  Tem 45.23°C  ip 10.0.0.5  version 1.4.2");
    // A body with some members missing is still a report; each absent value is shown as "-".
    auto bare = parse_report(R"({"body":{"V:":"0.00"},"head":{}})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(report_line(*bare), "V 0.00  I -  Tem -  ip -  version -");
    // No report comes from text that isn't JSON, nor from an object without "body".
    EXPECT_FALSE(parse_report("not json"));
    EXPECT_FALSE(parse_report(R"({"head":{"message_type":1}})"));
}

// Held keys.

class HoldsTest : public ::testing::Test {
protected:
    // The messages of ticks every 20 ms from `from` to `to`, with their times.
    std::vector<std::pair<double, std::string>> run(Holds& h, double from, double to, int magnitude = 100)
    {
        std::vector<std::pair<double, std::string>> out;
        // The end is left out. Adding 0.02 again and again builds up a rounding error, and the
        // 1e-9 keeps a t just short of `to` from adding one more tick.
        for (double t = from; t < to - 1e-9; t += 0.02) {
            // One tick can return several messages; they all get that tick's time, in the order
            // returned.
            for (std::string& m : h.tick(t, magnitude))
                out.emplace_back(t, std::move(m));
        }
        return out;
    }
    // Matches the default magnitude of run(). 100 lies inside the car's drive range, so it goes
    // out unclamped and can be compared as it is.
    const std::string forward = drive_message(kForward, 100);
};

TEST_F(HoldsTest, ATapDrivesAt10HzForTheFirstHoldThenStopsOnce)
{
    Holds h(101);
    // One press with no repeat and no release: the hold has to end by its own time.
    h.press_drive(kForward, 0.0);
    auto sent = run(h, 0.0, 2.0);
    // One every 0.1 s from 0.0 while the first hold lasts, then the stop.
    const size_t drives = static_cast<size_t>(std::lround(Holds::kFirstHoldS / Holds::kPeriodS));
    // The extra one is the stop. The run goes on to 2.0, so a second stop or a late drive would
    // make the count wrong. lround is needed because the quotient of two decimal fractions may
    // fall just below a whole number and be truncated.
    ASSERT_EQ(sent.size(), drives + 1);
    for (size_t i = 0; i < drives; ++i) {
        EXPECT_EQ(sent[i].second, forward);
        // Ticks are 20 ms apart, so a message can be up to one tick late; the last 0.001 allows
        // for rounding.
        EXPECT_NEAR(sent[i].first, 0.1 * static_cast<double>(i), 0.021);
    }
    EXPECT_EQ(sent[drives].second, drive_message(kForward, 0));
    EXPECT_NEAR(sent[drives].first, Holds::kFirstHoldS, 0.021);
    // The key counts as released once its stop has been sent.
    EXPECT_FALSE(h.driving());
}

TEST_F(HoldsTest, KeyRepeatsKeepTheCommandGoingUntilTheyStop)
{
    Holds h(101);
    std::vector<std::pair<double, std::string>> sent;
    // A keyboard repeating every 33 ms for 2 s after its 0.5 s delay.
    for (double t = 0; t < 2.5; t += 0.02) {
        // Presses once in each 33 ms window, on the first 20 ms tick that falls in it: 540 leaves
        // 12 and presses, 520 leaves 25 and doesn't. Nothing is pressed between 0 and 0.5, so the
        // first hold alone must bridge the keyboard's delay.
        if (t == 0 || (t >= 0.5 && t < 2.5 && static_cast<int>(t * 1000) % 33 < 20))
            h.press_drive(kForward, t);
        for (std::string& m : h.tick(t, 100))
            sent.emplace_back(t, std::move(m));
    }
    // Well after the last repeat, so if the loop ended before the hold ran out, this tick sends
    // the stop.
    for (std::string& m : h.tick(3.0, 100))
        sent.emplace_back(3.0, std::move(m));
    // 2.5 s at 10 Hz makes about 25 drives; the lower bound leaves room for ticks that fall late.
    ASSERT_GE(sent.size(), 24u);
    EXPECT_EQ(sent.back().second, drive_message(kForward, 0));
    // Leaves out the last message, the stop. A stop anywhere earlier would mean that the hold
    // lapsed between two repeats.
    for (size_t i = 0; i + 1 < sent.size(); ++i) {
        EXPECT_EQ(sent[i].second, forward) << i;
        if (i > 0) {  // never a gap the watchdog would see
            // The 0.1 s period plus one 0.02 s tick, with a little for rounding.
            EXPECT_LT(sent[i].first - sent[i - 1].first, 0.13) << i;
        }
    }
}

TEST_F(HoldsTest, ReleaseAndSpaceStopEachModelItsOwnWay)
{
    // The boat's turn keys only latch a turn; a val of 0 clears it, so that is the stop.
    Holds boat(301);
    boat.press_drive(kLeft, 0.0);
    auto sent = run(boat, 0.0, 1.0, 80);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().second, drive_message(kLeft, 80));
    // The stop names kForward although kLeft was the key held.
    EXPECT_EQ(sent.back().second, drive_message(kForward, 0));

    // The pan-tilt head holds its angles: no stop message at all.
    Holds head(401);
    head.press_drive(kLeft, 0.0);
    sent = run(head, 0.0, 1.0);
    // The last message is still a drive at 100: the hold ended without sending a val of 0.
    EXPECT_EQ(sent.back().second, drive_message(kLeft, 100));
    EXPECT_TRUE(head.stop_all().empty());

    Holds car(101);
    car.press_drive(kForward, 0.0);
    car.press_pin(26, 0.0);
    // Called before any tick, so nothing has been sent yet, and still the stops come out. Both car
    // channels are stopped though only forward was pressed, the turn before the drive, and then
    // the held pin goes low.
    EXPECT_EQ(car.stop_all(),
              (std::vector<std::string>{drive_message(kLeft, 0), drive_message(kForward, 0), pin_message(26, false)}));
    // stop_all also forgets the keys. Otherwise this run, which starts at the time of the presses,
    // would send drives for the rest of the first hold.
    EXPECT_TRUE(run(car, 0.0, 1.0).empty());
}

// The boat's turn keys latch a turn that its next throttle command carries out: pressed
// in the same tick, the turn goes first, whichever key came first.
TEST_F(HoldsTest, TheBoatsTurnGoesBeforeItsThrottleInOneTick)
{
    for (int turn : {kLeft, kRight}) {
        Holds boat(301);
        // The throttle is pressed first on purpose: sending in the order of the presses would put
        // it ahead of the turn. 80 lies inside both of the boat's ranges, so neither val is
        // clamped.
        boat.press_drive(kForward, 0.0);
        boat.press_drive(turn, 0.0);
        EXPECT_EQ(boat.tick(0.0, 80), (std::vector<std::string>{drive_message(turn, 80), drive_message(kForward, 80)}))
            << "turn " << turn;
    }
}

TEST_F(HoldsTest, APinKeyHoldsThePinHighThenLow)
{
    Holds h(101);
    h.press_pin(26, 0.0);
    auto sent = run(h, 0.0, 1.0);
    // Pins share the rhythm of the drive keys: a message each period during the first hold, then a
    // single release.
    ASSERT_EQ(sent.size(), static_cast<size_t>(std::lround(Holds::kFirstHoldS / Holds::kPeriodS)) + 1);
    EXPECT_EQ(sent.front().second, pin_message(26, true));
    EXPECT_EQ(sent.back().second, pin_message(26, false));
}

// The trace.

std::string ev(double t, const char* op, int pin, int value)
{
    // op is put between the quotes without escaping, so it must be a plain word.
    return "{\"t\":" + std::to_string(t) + ",\"op\":\"" + op + "\",\"pin\":" + std::to_string(pin) +
           ",\"value\":" + std::to_string(value) + "}";
}

// A stop of car 0101: both channels to 75, every plain output low, in profile order.
void car_stop(BoardView& v, double t)
{
    // 75 is the value of both channels at rest; the offsets in describe() count from it, so 68
    // shows as -7. The view recognises a stop from this whole group of writes, so a helper that
    // left out an output would no longer stand for one.
    v.apply_line(ev(t, "pwmWrite", 21, 75));
    v.apply_line(ev(t, "pwmWrite", 2, 75));
    for (int p : {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27})
        v.apply_line(ev(t, "digitalWrite", p, 0));
}

// Puts the lines in one string, so a test can search for a piece of text without knowing which
// line holds it.
std::string joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines)
        s += l + "\n";
    return s;
}

TEST(BoardView, CarOutputsAndWatchdogState)
{
    BoardView v(model_for_id("RC010100000001"));
    EXPECT_EQ(joined(v.describe(0)), "no trace events yet\n");
    car_stop(v, 10.0);
    // Pin 16 going high after the stop doesn't count as a command: the state on the next line is
    // still resting.
    v.apply_line(ev(10.05, "digitalWrite", 16, 1));  // the alarm's pulse
    EXPECT_EQ(v.watchdog(10.1), "resting: the stop runs every 100 ms");
    // One count is 0.02 ms of pulse, so 68 gives 1.36 ms. On this car's throttle, values below 75
    // are forward.
    v.apply_line(ev(10.2, "pwmWrite", 21, 68));
    v.apply_line(ev(10.2, "pwmWrite", 2, 86));
    // Read at 11.2: pin 16 rose at 10.05, about 1.15 s before, shown as 1.1, and the last stop was
    // at 10.0, hence 1.2 s.
    std::string text = joined(v.describe(11.2));
    EXPECT_NE(text.find("throttle   pin 21    68  1.36 ms  forward -7"), std::string::npos) << text;
    EXPECT_NE(text.find("steering   pin 2     86  110-111°  left"), std::string::npos) << text;
    EXPECT_NE(text.find("warning (16) ON, lit 1.1 s ago"), std::string::npos) << text;
    EXPECT_NE(text.find("battery (20) off"), std::string::npos) << text;
    EXPECT_NE(text.find("holding: commands keep the outputs (last stop 1.2 s ago)"), std::string::npos) << text;

    // Set-up writes every output low too, but between pinMode calls: no stop.
    BoardView fresh(model_for_id("RC010100000001"));
    for (int p : {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}) {
        fresh.apply_line(ev(1.0, "pinMode", p, 1));
        fresh.apply_line(ev(1.0, "digitalWrite", p, 0));
    }
    EXPECT_EQ(fresh.watchdog(1.0), "no stop seen yet");
    // Neither line has an expected result. The test only requires that text that isn't JSON, and
    // an op without a pin or value, pass through without an exception.
    fresh.apply_line("not json");
    fresh.apply_line(R"({"t":1.0,"op":"shell","command":"sudo reboot"})");
}

TEST(BoardView, TheSimulatedWorldShowsSpeedHeadingAndThePathTravelled)
{
    BoardView car(model_for_id("RC010100000001"));
    car_stop(car, 1.0);
    EXPECT_EQ(joined(car.describe(1.0)).find("world"), std::string::npos) << "no world lines, no world";
    // The distance is added up from one position to the next: 0,0 to 3,0 is 3 m and on to 3,4 is 4
    // m, so 7.00 m and not the 5 m of the straight line. Speed and heading come from the last
    // event alone, with 90.4 rounded to 90°.
    car.apply_line(R"({"t":2.0,"op":"world","x":0,"y":0,"heading":0,"speed":0,"volts":12.5,"amps":0.5})");
    car.apply_line(R"({"t":2.1,"op":"world","x":3,"y":0,"heading":0,"speed":2.5,"volts":12.2,"amps":4.5})");
    car.apply_line(R"({"t":2.2,"op":"world","x":3,"y":4,"heading":90.4,"speed":-1.25,"volts":12.2,"amps":4.5})");
    std::string text = joined(car.describe(2.2));
    EXPECT_NE(text.find("world      -1.25 m/s  heading 90°  travelled 7.00 m  at 3.00, 4.00 m"), std::string::npos)
        << text;
    // Clearing must drop the world as well, or a new run would go on showing the old position and
    // distance.
    car.clear();
    EXPECT_EQ(joined(car.describe(3)).find("world"), std::string::npos);

    BoardView head(model_for_id("RC040100000001"));
    // With "pan" and "tilt" in the event, the line shows the two angles in place of speed and
    // heading.
    head.apply_line(R"({"t":2.0,"op":"world","x":0,"y":0,"heading":0,"speed":0,"volts":12.5,"amps":0.9,)"
                    R"("pan":135.4,"tilt":88.1})");
    text = joined(head.describe(2.0));
    EXPECT_NE(text.find("world      pan 135°  tilt 88°"), std::string::npos) << text;
}

TEST(BoardView, OtherModelsShowWhatTheirOutputsMean)
{
    BoardView car2(model_for_id("RC010200000001"));
    car2.apply_line(ev(1, "digitalWrite", 26, 1));
    // With the direction pin high, the duty is counted down from 1000: 650 leaves 350, shown as
    // 35%.
    car2.apply_line(ev(1, "pwmWrite", 21, 650));
    EXPECT_NE(joined(car2.describe(1)).find("direction pin 26 high  forward 35%"), std::string::npos)
        << joined(car2.describe(1));

    BoardView tank(model_for_id("RC020200000001"));
    // The sign reads the other way from the car's throttle: here 87 is 12 above rest and forward,
    // and 68 is 7 below and reverse. The meaning belongs to the model, not to the value.
    tank.apply_line(ev(1, "pwmWrite", 21, 87));
    tank.apply_line(ev(1, "pwmWrite", 2, 68));
    tank.apply_line(ev(1, "softPwmWrite", 27, 70));
    std::string t = joined(tank.describe(1));
    EXPECT_NE(t.find("left track pin 21    87  1.74 ms  forward +12"), std::string::npos) << t;
    EXPECT_NE(t.find("right trk  pin 2     68  1.36 ms  reverse -7"), std::string::npos) << t;
    EXPECT_NE(t.find("shot       pin 27  soft PWM 70/100"), std::string::npos) << t;

    BoardView boat(model_for_id("RC030100000001"));
    for (auto [p, l] : {std::pair{5, 0}, {7, 1}, {24, 0}, {26, 0}})
        boat.apply_line(ev(1, "digitalWrite", p, l));
    // The motor lines take their direction from the levels of a pin pair, 0/1 being reverse and
    // 0/0 off. The PWM values are shown apart, so motor B is off even with 200 on its channel.
    boat.apply_line(ev(1, "pwmWrite", 21, 200));
    boat.apply_line(ev(1, "pwmWrite", 2, 200));
    std::string b = joined(boat.describe(1));
    EXPECT_NE(b.find("motor A    pins 5/7  0/1  reverse"), std::string::npos) << b;
    EXPECT_NE(b.find("motor B    pins 24/26  0/0  off"), std::string::npos) << b;
    EXPECT_NE(b.find("pins 21/2  200/200 of 1000"), std::string::npos) << b;

    BoardView head(model_for_id("RC040100000001"));
    // The angle scale depends on the model and the output: 67 on this tilt is 110-111°, which
    // takes 86 on the car's steering.
    head.apply_line(ev(1, "pwmWrite", 2, 59));
    head.apply_line(ev(1, "pwmWrite", 21, 67));
    std::string h = joined(head.describe(1));
    EXPECT_NE(h.find("pan        pin 2     59  89-90°"), std::string::npos) << h;
    EXPECT_NE(h.find("tilt       pin 21    67  110-111°"), std::string::npos) << h;
}

TEST(TraceTail, FollowsGrowthAndStartsOverOnANewFile)
{
    TempDir dir;
    const std::string path = dir.file("trace.jsonl");
    TraceTail tail(path);
    // Starts as true, so the EXPECT_FALSE further down fails unless poll writes the flag itself.
    bool restarted = true;
    EXPECT_TRUE(tail.poll(restarted).empty());  // no file yet
    // "part" has no line feed yet, so it is held back; the next poll returns it joined with its
    // rest as one line.
    dir.write("trace.jsonl", "a\nb\npart");
    EXPECT_EQ(tail.poll(restarted), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(restarted);
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the poll.
    std::ofstream(path, std::ios::app) << "ial\n";
    EXPECT_EQ(tail.poll(restarted), (std::vector<std::string>{"partial"}));
    // The file had grown to 12 bytes and now has 4, less than was already read. The flag and the
    // new run's first lines come from the same poll, so a caller has to clear its old state before
    // it applies them.
    dir.write("trace.jsonl", "new\n");  // cut short: a new run
    EXPECT_EQ(tail.poll(restarted), (std::vector<std::string>{"new"}));
    EXPECT_TRUE(restarted);
}

}  // namespace
