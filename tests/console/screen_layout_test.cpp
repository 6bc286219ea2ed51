// The console's screen on every model at 80 x 24: everything that matters is on it, no
// line is cut; the watchdog line is true from a command's first write; a key that does
// nothing says why.
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "actuation/models.h"
#include "board_view.h"
#include "console.h"
#include "screen_layout.h"
#include "screen_logic.h"

using namespace console;

namespace {

// Checks the text the console shows, without a terminal or a broker. Trace lines in the form built
// here go into a BoardView, keys go into a ScreenLogic whose send callback reports success, and
// screen_lines turns both, together with a ScreenFacts, into lines of a given width and height.
// The time is passed in as a plain number throughout, so holds, rests and ages are exact and
// nothing sleeps. The remaining tests call the pieces on their own: wrapping, the summary of a
// message, the watchdog line, the status after a key and the turn latch.
std::string ev(double t, const char* op, int pin, int value)
{
    return "{\"t\":" + std::to_string(t) + ",\"op\":\"" + op + "\",\"pin\":" + std::to_string(pin) +
           ",\"value\":" + std::to_string(value) + "}";
}

// Model key 0401 gives RC040100000001, the same 14-character form as the IDs written out in the
// other tests.
std::string id_of(const ModelProfile& m) { return std::string("RC") + m.key + "00000001"; }

std::string joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines)
        s += l + "\n";
    return s;
}

// Every plain output low in this order, at t.
void lows(BoardView& v, double t, const std::vector<int>& pins)
{
    // All writes carry the same t, so the view gets them as one moment, the way a stop looks in
    // the traces further down.
    for (int p : pins)
        v.apply_line(ev(t, "digitalWrite", p, 0));
}

// Runs over all_models(), so a model added there is checked without a change here. The inputs are
// chosen long on purpose: a line that fits with them also fits with shorter values.
TEST(ScreenLayout, EveryModelFitsEightyByTwentyFourWithAllItsKeys)
{
    for (const ModelProfile& m : all_models()) {
        const std::string id = id_of(m);
        const Model model = model_for_id(id);
        ScreenLogic logic(id, model, [](const std::string&, const std::string&, std::string&) { return true; });
        // The longest status the console writes.
        for (int k : std::string("n") + "RC" + m.key + "00000002\n")
            logic.key(k, 0);
        // Enter on the untouched date prompt accepts the proposed date, and the y after it
        // confirms the rename. The prompts are closed by then, and the status line is what remains
        // on the screen.
        for (int k : std::string("\n"))
            logic.key(k, 0);
        logic.key('y', 0);
        BoardView board(model);
        // The outputs go low first, at 1.0, and the three lamps go high at 1.1. The other way
        // round, the lows would switch the lamps off again and the two ON texts checked below
        // would be missing.
        lows(board, 1.0, model.outputs);
        for (int p : {16, 20, 22})  // the alarm's lamps lit: their longest line
            board.apply_line(ev(1.1, "digitalWrite", p, 1));
        // The simulated world far from home, backing up: its longest line.
        const std::string head = std::strcmp(m.key, "0401") == 0 ? R"(,"pan":270.0,"tilt":270.0)" : "";
        // Two positions are needed for a distance. From (0, 0) to (-1234.5, -2345.6) it is about
        // 2650.6, hence the search for "travelled 2" below.
        for (const char* at : {R"("x":0,"y":0)", R"("x":-1234.5,"y":-2345.6)"})
            board.apply_line(std::string(R"({"t":1.2,"op":"world",)") + at +
                             R"(,"heading":359.9,"speed":-10.25,"volts":12.5,"amps":4.5)" + head + "}");
        ScreenFacts f;
        f.link_state = "connected to 127.0.0.1:65535";
        f.dashboard = "http://127.0.0.1:65535/";
        f.ready = true;
        f.report = Report{"192.168.100.200", "12.00", "0.50", "45.23°C", "sim-1.0.0-long-version"};
        f.report_age_s = 2.5;
        f.reports = 123;
        f.machine = "online";
        // The facts hold a pointer, so the board has to outlive the screen_lines call.
        f.board = &board;
        f.trace_path = "/home/someone/projects/rcnode/sim-root/trace.jsonl";
        f.now = 12.0;

        const std::vector<std::string> lines = screen_lines(logic, f, 80, 24);
        const std::string screen = joined(lines);
        EXPECT_LE(lines.size(), 24u) << m.key << "\n" << screen;
        // Width is counted in columns, not bytes: the ° of the temperature takes two bytes in
        // UTF-8 but one column.
        for (const std::string& l : lines)
            EXPECT_LE(text_columns(l), 80u) << m.key << ": " << l;
        // The words of the screen without its wrapping.
        std::string flat;
        // Drops the indent and joins the lines with one space, so a phrase that was wrapped is
        // still found. A blank line needs the npos test: substr(npos) would throw, while
        // substr(size()) gives an empty string. Text with two spaces inside, such as the dashboard
        // entry, is found only if it was not broken at that gap.
        for (const std::string& l : lines)
            flat += " " + l.substr(l.find_first_not_of(' ') == std::string::npos ? l.size() : l.find_first_not_of(' '));
        EXPECT_NE(flat.find(head.empty() ? "travelled 2" : "pan 270°"), std::string::npos) << m.key << "\n" << screen;
        for (size_t i = 0; i < logic.pins().size(); ++i) {
            // The key is in brackets and the pin follows directly: key 1 on pin 5 reads [1]5.
            const std::string key = std::string("[") + ScreenLogic::kPinKeys[i] + "]" + std::to_string(logic.pins()[i]);
            EXPECT_NE(flat.find(key), std::string::npos) << m.key << ": no " << key << "\n" << screen;
        }
        for (const char* must : {"space stop", "q quit", "watchdog", "battery (20) ON", "buzzer (22) ON", "12.00 V",
                                 "machine online", "dashboard  http://127.0.0.1:65535/", "123 reports", "trace.jsonl", "(start the console with --id RC"})
            EXPECT_NE(flat.find(must), std::string::npos) << m.key << ": no \"" << must << "\"\n" << screen;
        // A model without a drive has a null drive pointer. The comparisons that follow work both
        // ways: the drive words must be there on a model that drives and must be absent on one
        // that does not.
        const bool drives = m.drive != nullptr;
        EXPECT_EQ(flat.find("magnitude") != std::string::npos, drives) << m.key << "\n" << screen;
        EXPECT_EQ(flat.find("arrows/WASD") != std::string::npos, drives) << m.key << "\n" << screen;
        EXPECT_EQ(flat.find("idle") != std::string::npos, drives) << m.key << "\n" << screen;
        // Also a two-way check: the turn latch belongs on the screen of model code 301 and on no
        // other.
        EXPECT_EQ(flat.find("turn latch") != std::string::npos, m.code == 301) << m.key << "\n" << screen;
        if (!drives) {
            EXPECT_NE(flat.find("none on this model: the pin keys switch its outputs"), std::string::npos) << screen;
        }
    }
}

TEST(ScreenLayout, ATerminalTooShortKeepsThePrompt)
{
    const Model model = model_for_id("RC010100000001");
    ScreenLogic logic("RC010100000001", model, [](const std::string&, const std::string&, std::string&) { return true; });
    // Opens the reboot prompt, which must survive as the last line when the full screen does not
    // fit into 12 rows.
    logic.key('r', 0);
    const std::vector<std::string> lines = screen_lines(logic, ScreenFacts{}, 80, 12);
    // Fatal on purpose: front() and back() on an empty vector would be undefined.
    ASSERT_EQ(lines.size(), 12u) << joined(lines);
    EXPECT_EQ(lines.front().rfind("rcnode-console  RC010100000001", 0), 0u) << joined(lines);
    EXPECT_EQ(lines.back(), "Reboot RC010100000001? y to confirm, any other key cancels");
}

// The label column is 11 wide, and continuation lines are indented by as much. At width 20, "one
// two" ends in column 18 and "three" would end in column 25, so the line breaks at the double
// space. The rest, "three four", needs 11 + 10 = 21 columns and breaks again at its single space.
// A word with no gap is cut: at width 16 there is room for 5 characters a line.
TEST(ScreenLayout, WrapBreaksAtTheWidestGapAndIndents)
{
    struct Case {
        const char* line;
        size_t width;
        std::vector<std::string> lines;
    } cases[] = {
        {"short", 80, {"short"}},
        {"label      one two  three four", 20, {"label      one two", "           three", "           four"}},
        {"label      aaaa bbbb cccc", 18, {"label      aaaa", "           bbbb", "           cccc"}},
        {"label      45.23°C  ip", 19, {"label      45.23°C", "           ip"}},  // ° is one column
        {"label      0123456789abcdef", 16, {"label      01234", "           56789", "           abcde",
                                               "           f"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wrap_line(c.line, c.width, 11), c.lines) << c.line;
}

// The summary needs the model code as well as the message, because the same mode belongs to
// different keys: kLeft is the left key on 101 and the right key on 401.
TEST(ScreenLayout, LastSentInAFewWords)
{
    struct Case {
        uint16_t code;
        std::string message;
        const char* summary;
    } cases[] = {
        {101, drive_message(kForward, 120), "mode 1 val 120 (up key)"},
        {101, drive_message(kLeft, 0), "mode 3 val 0 (left key)"},
        {401, drive_message(kLeft, 80), "mode 3 val 80 (right key)"},  // the head turns right on 3
        {101, pin_message(16, true), "pin 16 on"},
        {201, pin_message(27, false), "pin 27 off"},
        {101, type_message(1), "reboot"},
        {101, type_message(2), "camera refresh"},
        {101, rename_message("RC010100000002", "202612221030"), "rename to RC010100000002"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(message_summary(c.message, c.code), c.summary) << c.message;
}

// A command's first write after a stop is no rest; the tank 0201's stop is seen in the
// order it writes and in the order a trace without repeats leaves.
TEST(BoardViewWatchdog, TrueFromTheFirstWrite)
{
    // On the car a stop leaves 75 on PWM pins 21 and 2 and lows on the rest. Moving pin 21 to 68
    // is enough for "holding", although the other thirteen outputs still look stopped. Back at 75
    // it is a rest again, and that single write is all a trace without repeats shows of the stop.
    // The tank's stop writes pins 21 and 2 a second time at its end, so without repeats they
    // appear there alone, after the others. In the set-up case the lows come mixed with pinMode
    // events and no separate stop follows.
    struct Case {
        const char* name;
        const char* id;
        std::vector<std::string> lines;
        // The moment the question is asked, on the same clock as the trace: a stop at 5.0 seen at
        // 6.0 is "at rest for 1.0 s".
        double now;
        const char* state;  // how the watchdog line starts
    } cases[] = {
        {"car drive right after a stop", "RC010100000001",
         {ev(10.0, "pwmWrite", 21, 75), ev(10.0, "pwmWrite", 2, 75), ev(10.0, "digitalWrite", 5, 0),
          ev(10.0, "digitalWrite", 6, 0), ev(10.0, "digitalWrite", 7, 0), ev(10.0, "digitalWrite", 10, 0),
          ev(10.0, "digitalWrite", 16, 0), ev(10.0, "digitalWrite", 20, 0), ev(10.0, "digitalWrite", 22, 0),
          ev(10.0, "digitalWrite", 23, 0), ev(10.0, "digitalWrite", 24, 0), ev(10.0, "digitalWrite", 25, 0),
          ev(10.0, "digitalWrite", 26, 0), ev(10.0, "digitalWrite", 27, 0), ev(10.05, "pwmWrite", 21, 68)},
         10.06, "holding"},
        {"car drive ended: the stop's one change", "RC010100000001",
         {ev(10.0, "pwmWrite", 21, 75), ev(10.0, "pwmWrite", 2, 75), ev(10.0, "digitalWrite", 5, 0),
          ev(10.0, "digitalWrite", 6, 0), ev(10.0, "digitalWrite", 7, 0), ev(10.0, "digitalWrite", 10, 0),
          ev(10.0, "digitalWrite", 16, 0), ev(10.0, "digitalWrite", 20, 0), ev(10.0, "digitalWrite", 22, 0),
          ev(10.0, "digitalWrite", 23, 0), ev(10.0, "digitalWrite", 24, 0), ev(10.0, "digitalWrite", 25, 0),
          ev(10.0, "digitalWrite", 26, 0), ev(10.0, "digitalWrite", 27, 0), ev(10.05, "pwmWrite", 21, 68),
          ev(13.0, "pwmWrite", 21, 75)},
         13.1, "resting"},
        {"tank 0201 stop as it writes", "RC020100000001",
         {ev(5.0, "digitalWrite", 2, 0), ev(5.0, "digitalWrite", 5, 0), ev(5.0, "digitalWrite", 6, 0),
          ev(5.0, "digitalWrite", 7, 0), ev(5.0, "digitalWrite", 10, 0), ev(5.0, "digitalWrite", 16, 0),
          ev(5.0, "digitalWrite", 20, 0), ev(5.0, "digitalWrite", 21, 0), ev(5.0, "digitalWrite", 22, 0),
          ev(5.0, "digitalWrite", 23, 0), ev(5.0, "digitalWrite", 24, 0), ev(5.0, "digitalWrite", 25, 0),
          ev(5.0, "digitalWrite", 26, 0), ev(5.0, "digitalWrite", 27, 0), ev(5.0, "digitalWrite", 21, 0),
          ev(5.0, "digitalWrite", 2, 0)},
         6.0, "at rest for 1.0 s"},
        {"tank 0201 stop with repeats held back", "RC020100000001",
         {ev(5.0, "digitalWrite", 5, 0), ev(5.0, "digitalWrite", 6, 0), ev(5.0, "digitalWrite", 7, 0),
          ev(5.0, "digitalWrite", 10, 0), ev(5.0, "digitalWrite", 16, 0), ev(5.0, "digitalWrite", 20, 0),
          ev(5.0, "digitalWrite", 22, 0), ev(5.0, "digitalWrite", 23, 0), ev(5.0, "digitalWrite", 24, 0),
          ev(5.0, "digitalWrite", 25, 0), ev(5.0, "digitalWrite", 26, 0), ev(5.0, "digitalWrite", 27, 0),
          ev(5.0, "digitalWrite", 21, 0), ev(5.0, "digitalWrite", 2, 0)},
         5.1, "resting"},
        {"tank 0201 pin command", "RC020100000001",
         {ev(5.0, "digitalWrite", 5, 0), ev(5.0, "digitalWrite", 6, 0), ev(5.0, "digitalWrite", 7, 0),
          ev(5.0, "digitalWrite", 10, 0), ev(5.0, "digitalWrite", 16, 0), ev(5.0, "digitalWrite", 20, 0),
          ev(5.0, "digitalWrite", 22, 0), ev(5.0, "digitalWrite", 23, 0), ev(5.0, "digitalWrite", 24, 0),
          ev(5.0, "digitalWrite", 25, 0), ev(5.0, "digitalWrite", 26, 0), ev(5.0, "digitalWrite", 27, 0),
          ev(5.0, "digitalWrite", 21, 0), ev(5.0, "digitalWrite", 2, 0), ev(5.1, "digitalWrite", 2, 1)},
         5.15, "holding"},
        {"tank 0201 set up, its stops held back", "RC020100000001",
         {ev(1.0, "pinMode", 2, 1), ev(1.0, "digitalWrite", 2, 0), ev(1.0, "pinMode", 5, 1),
          ev(1.0, "digitalWrite", 5, 0), ev(1.0, "pinMode", 6, 1), ev(1.0, "digitalWrite", 6, 0),
          ev(1.0, "pinMode", 7, 1), ev(1.0, "digitalWrite", 7, 0), ev(1.0, "pinMode", 10, 1),
          ev(1.0, "digitalWrite", 10, 0), ev(1.0, "pinMode", 16, 1), ev(1.0, "digitalWrite", 16, 0),
          ev(1.0, "pinMode", 20, 1), ev(1.0, "digitalWrite", 20, 0), ev(1.0, "pinMode", 21, 1),
          ev(1.0, "digitalWrite", 21, 0), ev(1.0, "pinMode", 22, 1), ev(1.0, "digitalWrite", 22, 0),
          ev(1.0, "pinMode", 23, 1), ev(1.0, "digitalWrite", 23, 0), ev(1.0, "pinMode", 24, 1),
          ev(1.0, "digitalWrite", 24, 0), ev(1.0, "pinMode", 25, 1), ev(1.0, "digitalWrite", 25, 0),
          ev(1.0, "pinMode", 26, 1), ev(1.0, "digitalWrite", 26, 0), ev(1.0, "pinMode", 27, 1),
          ev(1.0, "digitalWrite", 27, 0)},
         9.0, "at rest: every output low since set-up"},
    };
    for (const Case& c : cases) {
        // A fresh view for each case, since the watchdog line depends on the writes applied
        // before.
        BoardView v(model_for_id(c.id));
        for (const std::string& l : c.lines)
            v.apply_line(l);
        // A prefix match, so the wording after the state may change without touching the table.
        EXPECT_EQ(v.watchdog(c.now).rfind(c.state, 0), 0u) << c.name << ": " << v.watchdog(c.now);
    }
}

// The limits are reached from the starting magnitude 100 in steps of 10. Ten plus presses give 200
// and the eleventh has nowhere to go. Five minus presses give 50, so with seven the last one is
// past the lower limit of 45.
TEST(ScreenKeysDead, AKeyThatDoesNothingSaysWhy)
{
    struct Case {
        const char* id;
        std::vector<int> keys;
        const char* status;  // a part of it
    } cases[] = {
        {"RC020100000001", {kKeyUp}, "tank 0201 has no drive; the pin keys switch its outputs"},
        {"RC020100000001", {'w'}, "tank 0201 has no drive"},
        {"RC020100000001", {'+'}, "tank 0201 has no drive"},
        {"RC010100000001", {'+', '+', '+', '+', '+', '+', '+', '+', '+', '+', '+'},
         "magnitude 200 is the highest that moves the outputs"},
        {"RC010100000001", {'-', '-', '-', '-', '-', '-', '-'}, "magnitude 45 is the lowest that moves the outputs"},
        {"RC010100000001", {'c'}, "key c does nothing on car 0101"},  // past its 12 pin keys
        {"RC010100000001", {0411}, "that key does nothing"},  // F1
    };
    for (const Case& c : cases) {
        std::vector<std::string> sent;
        ScreenLogic logic(c.id, model_for_id(c.id), [&](const std::string&, const std::string& m, std::string&) {
            sent.push_back(m);
            return true;
        });
        for (int k : c.keys)
            logic.key(k, 0);
        logic.tick(0);
        EXPECT_NE(logic.status().find(c.status), std::string::npos) << c.status << ": " << logic.status();
        // The magnitude rows are left out of this check. front() in the message is evaluated only
        // on failure, when the list is not empty.
        if (c.keys[0] != '+' && c.keys[0] != '-') {
            EXPECT_TRUE(sent.empty()) << c.id << ": " << sent.front();
        }
        // The next key that does something clears the reason.
        logic.key(ScreenLogic::kPinKeys[0], 0.1);
        EXPECT_EQ(logic.status(), "") << c.id;
    }
}

// The latch is read after a tick, because the tick is what sends the held direction. A new
// direction replaces the old one without passing through 0.
TEST(ScreenKeysLatch, TheBoatsTurnLatchFollowsWhatWasSent)
{
    ScreenLogic logic("RC030100000001", model_for_id("RC030100000001"),
                      [](const std::string&, const std::string&, std::string&) { return true; });
    EXPECT_EQ(logic.turn_latch(), 0);
    logic.key(kKeyLeft, 0);
    logic.tick(0);
    EXPECT_EQ(logic.turn_latch(), kLeft);
    logic.key(kKeyRight, 0.1);
    logic.tick(0.1);
    EXPECT_EQ(logic.turn_latch(), kRight);
    // No key has come for 4.9 s, which counts as a release: the test sends no key-up event.
    logic.tick(5);  // released: the val 0 that clears it
    EXPECT_EQ(logic.turn_latch(), 0);
    // The car takes the same left key, yet reports no latch at all, so has_turn_latch depends on
    // the model and not on what was sent.
    ScreenLogic car("RC010100000001", model_for_id("RC010100000001"),
                    [](const std::string&, const std::string&, std::string&) { return true; });
    car.key(kKeyLeft, 0);
    car.tick(0);
    EXPECT_FALSE(car.has_turn_latch());
}

}  // namespace
