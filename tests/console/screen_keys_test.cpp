// The interactive console's keys through its screen logic, with a stand-in for the broker
// link: each key on the help line sends what the line says it does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "screen_logic.h"

using namespace console;

namespace {

// Feeds key codes to a ScreenLogic whose send callback records the payloads, then compares the
// recorded list with the expected one. The cases sit in one table at the end and a single
// parameterized test runs them, so a new key needs a row rather than new code. Expected payloads
// come from the console's own message functions, so the rows fix which message a key sends, not
// how its JSON looks. A row also ties its key to words in the help text, so the two have to change
// together.
constexpr const char* kCar = "RC010100000001";
constexpr const char* kHead = "RC040100000001";

// What the car's prompts send first: nothing may stay held while one is open.
const std::vector<std::string> kCarStop{drive_message(kLeft, 0), drive_message(kForward, 0)};

// The left side is taken by value, so it can be extended and returned while the caller's constants
// stay as they were.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A character is its own key code here, so a 14-character ID becomes 14 key presses.
std::vector<int> typed(const std::string& text)
{
    return std::vector<int>(text.begin(), text.end());
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct KeyCase {
    const char* name;
    const char* id;
    std::vector<int> keys;  // pressed one after another, then one tick
    std::vector<std::string> sent;  // to app2dev/<id>, in order
    const char* help;  // where the help line names the key
    bool quits = false;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class ScreenKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ScreenKeys, EachKeySendsWhatTheHelpLineSays)
{
    const KeyCase& c = GetParam();
    std::vector<std::string> sent;
    ScreenLogic logic(c.id, model_for_id(c.id), [&](const std::string& topic, const std::string& payload, std::string&) {
        EXPECT_EQ(topic, std::string("app2dev/") + c.id);
        sent.push_back(payload);
        return true;
    });
    // Keys and tick share time 0.0, so no time passes between them. A drive key is expected to be
    // sent by the tick, not by the press: Up then space records the two stops and no val 100.
    for (int k : c.keys)
        logic.key(k, 0.0);
    logic.tick(0.0);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(logic.quit(), c.quits);

    std::string help;
    // The newline after an item keeps a match from running across two items.
    for (const std::string& l : ScreenLogic::help_items(model_for_id(c.id)))
        help += l + "\n";
    EXPECT_NE(help.find(c.help), std::string::npos) << help;
}

const std::string kNewId = "RC010100000002";
// Twelve characters, as many as the backspaces in kRenameKeys.
const std::string kDate = "202612221030";
// n, the new ID, Enter, the proposed date (now) cleared, the date, Enter.
const std::vector<int> kRenameKeys = std::vector<int>{'n'} + typed(kNewId) + std::vector<int>{'\n'} +
                                     std::vector<int>(12, kKeyBackspace) + typed(kDate) + std::vector<int>{'\n'};

// The magnitude starts at 100 and moves by 10, so two minus presses before Up give 80. Esc closes
// the reboot prompt, which is why the y after it sends nothing. A rename records the stop pair
// twice, whether or not it is confirmed at the end.
INSTANTIATE_TEST_SUITE_P(
    Keys, ScreenKeys,
    ::testing::Values(
        KeyCase{"Up", kCar, {kKeyUp}, {drive_message(kForward, 100)}, "arrows/WASD drive"},
        KeyCase{"W", kCar, {'w'}, {drive_message(kForward, 100)}, "arrows/WASD drive"},
        KeyCase{"Down", kCar, {kKeyDown}, {drive_message(kReverse, 100)}, "arrows/WASD drive"},
        KeyCase{"S", kCar, {'s'}, {drive_message(kReverse, 100)}, "arrows/WASD drive"},
        KeyCase{"Left", kCar, {kKeyLeft}, {drive_message(kLeft, 100)}, "arrows/WASD drive"},
        KeyCase{"A", kCar, {'a'}, {drive_message(kLeft, 100)}, "arrows/WASD drive"},
        KeyCase{"Right", kCar, {kKeyRight}, {drive_message(kRight, 100)}, "arrows/WASD drive"},
        KeyCase{"D", kCar, {'d'}, {drive_message(kRight, 100)}, "arrows/WASD drive"},
        // The pan-tilt head turns left on mode 4.
        KeyCase{"HeadLeft", kHead, {kKeyLeft}, {drive_message(kRight, 100)}, "arrows/WASD drive"},
        KeyCase{"HeadD", kHead, {'d'}, {drive_message(kLeft, 100)}, "arrows/WASD drive"},
        KeyCase{"Plus", kCar, {'+', kKeyUp}, {drive_message(kForward, 110)}, "+/- magnitude"},
        KeyCase{"Minus", kCar, {'-', '-', kKeyUp}, {drive_message(kForward, 80)}, "+/- magnitude"},
        KeyCase{"Space", kCar, {kKeyUp, ' '}, kCarStop, "space stop"},
        KeyCase{"FirstPinKey", kCar, {'1'}, {pin_message(5, true)}, "pin keys in [ ]"},
        KeyCase{"SecondPinKey", kCar, {'2'}, {pin_message(6, true)}, "pin keys in [ ]"},
        KeyCase{"F", kCar, {'f'}, {type_message(2)}, "f refresh camera"},
        KeyCase{"RThenYes", kCar, {'r', 'y'}, kCarStop + std::vector<std::string>{type_message(1)}, "r reboot"},
        KeyCase{"RThenNo", kCar, {'r', 'x'}, kCarStop, "r reboot"},
        KeyCase{"RThenEsc", kCar, {'r', kKeyEsc, 'y'}, kCarStop, "r reboot"},
        KeyCase{"N", kCar, kRenameKeys + std::vector<int>{'y'},
                kCarStop + kCarStop + std::vector<std::string>{rename_message(kNewId, kDate)}, "n rename"},
        KeyCase{"NThenNo", kCar, kRenameKeys + std::vector<int>{'x'}, kCarStop + kCarStop, "n rename"},
        KeyCase{"Q", kCar, {'q'}, {}, "q quit", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
