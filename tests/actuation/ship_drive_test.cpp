// Boat 0301: the turn latch over command sequences, and the speed table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actuation/device_exit.h"
#include "actuation/gpio_pwm_carship.h"
#include "actuation/ship.h"
#include "bands.h"
#include "board_fixture.h"

namespace {

using Calls = std::vector<std::string>;

// Direction levels in write order, then the duty on both channels (-1: no duty write).
Calls pins(std::initializer_list<std::pair<int, int>> levels, int duty)
{
    Calls c;
    for (auto [pin, level] : levels)
        c.push_back("digitalWrite(" + std::to_string(pin) + "," + std::to_string(level) + ")");
    // Zero is a real duty and is written to both channels; only a negative value leaves the two
    // writes out.
    if (duty >= 0) {
        c.push_back("pwmWrite(21," + std::to_string(duty) + ")");
        c.push_back("pwmWrite(2," + std::to_string(duty) + ")");
    }
    return c;
}

// Pins 5 and 7 form one direction pair, 24 and 26 the other; forward raises 5 and 24, back raises
// 7 and 26. In a turn one pair is held at 0,0 while the other drives, and both channels still get
// the same duty. left_forward is the one that writes 24 and 26 first, and its list keeps that
// order.
Calls straight_forward(int duty) { return pins({{5, 1}, {7, 0}, {24, 1}, {26, 0}}, duty); }
Calls straight_back(int duty) { return pins({{5, 0}, {7, 1}, {24, 0}, {26, 1}}, duty); }
Calls left_forward(int duty) { return pins({{24, 1}, {26, 0}, {5, 0}, {7, 0}}, duty); }
Calls right_forward(int duty) { return pins({{5, 1}, {7, 0}, {24, 0}, {26, 0}}, duty); }
Calls left_back(int duty) { return pins({{5, 0}, {7, 0}, {24, 0}, {26, 1}}, duty); }
Calls right_back(int duty) { return pins({{5, 0}, {7, 1}, {24, 0}, {26, 0}}, duty); }

// Lies outside the byte range, so it cannot be mistaken for a mode. It must be tested before the
// cast to a byte, which would turn it into 255, a mode the table also uses.
constexpr int kStop = -1;  // a step that is the watchdog's stop, not a command

// One command or stop, with the writes it must make and the latch it must leave.
struct Step {
    int mode;  // kStop: ship_exit_0301 runs
    int val;
    Calls calls;  // for a command step; ignored for kStop
    int latch;  // count_mode afterwards
};

// Steps that run without a reset between them, so the latch set by one decides the manoeuvre of
// the next.
struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const Sequence& c, std::ostream* os) { *os << c.name; }

class ShipLatch : public BoardTest, public ::testing::WithParamInterface<Sequence> {};

TEST_P(ShipLatch, RunsTheManoeuvreOfTheLatchAndIgnoresTheTypeByte)
{
    ship_Init_0301();
    for (uint8_t type : {0, 200}) {
        // The second pass, with type 200, must start as the first did; a sequence ending in a turn
        // would otherwise hand its latch over.
        count_mode = 0;
        for (size_t i = 0; i < GetParam().steps.size(); ++i) {
            const Step& s = GetParam().steps[i];
            SCOPED_TRACE("type " + std::to_string(type) + ", step " + std::to_string(i));
            if (s.mode == kStop) {
                ship_exit_0301();
            } else {
                const uint8_t triple[3] = {type, static_cast<uint8_t>(s.mode), static_cast<uint8_t>(s.val)};
                const size_t m = mark();
                ship_speed_change(triple);
                // A step with an empty list asserts silence: turn commands write no pin at all.
                EXPECT_EQ(calls_since(m), s.calls);
            }
            // Checked after stops too, since a stop leaves the latch as it was.
            EXPECT_EQ(count_mode, s.latch);
        }
    }
}

// Modes 3 and 4 only store themselves in count_mode, even with val 0; modes 1 and 2 then pick
// straight, left or right from it. In any other mode shown, val 0 clears the latch, and does so
// before the manoeuvre is chosen: after {3, 80}, the step {1, 0} already runs straight ahead with
// duty 0. Mode 255 with val 0 clears it too, without a write. The first moving val is 50 for right
// back but 51 for straight back and left back.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ShipLatch,
    ::testing::Values(
        Sequence{"FreshForward", {{1, 100, straight_forward(550), 0}}},
        Sequence{"FreshBack", {{2, 100, straight_back(550), 0}}},
        Sequence{"LeftLatchThenForward",
                 {{3, 80, {}, 3}, {1, 100, left_forward(550), 3}, {1, 60, left_forward(300), 3}}},
        Sequence{"ZeroClearsTheLatch",
                 {{3, 80, {}, 3}, {1, 0, straight_forward(0), 0}, {1, 100, straight_forward(550), 0}}},
        Sequence{"TurnWithZeroStillLatches", {{4, 0, {}, 4}, {1, 60, right_forward(300), 4}}},
        Sequence{"RightBackStartsAt50", {{4, 80, {}, 4}, {2, 49, right_back(0), 4}, {2, 50, right_back(200), 4}}},
        Sequence{"StraightBackStartsAt51", {{2, 50, straight_back(0), 0}, {2, 51, straight_back(200), 0}}},
        Sequence{"LeftBackStartsAt51", {{3, 1, {}, 3}, {2, 50, left_back(0), 3}, {2, 51, left_back(200), 3}}},
        Sequence{"StopKeepsTheLatch", {{3, 80, {}, 3}, {kStop, 0, {}, 3}, {2, 120, left_back(650), 3}}},
        Sequence{"SwitchTurnWithoutClearing", {{3, 80, {}, 3}, {4, 80, {}, 4}, {2, 100, right_back(550), 4}}},
        // Past the table nothing: no direction flipped under the running duty.
        Sequence{"PastTheTableNothing",
                 {{1, 181, straight_forward(1000), 0},
                  {1, 200, straight_forward(1000), 0},
                  {1, 201, {}, 0},
                  {3, 9, {}, 3},
                  {1, 255, {}, 3}}},
        Sequence{
            "OtherModesWriteNothing",
            {{3, 80, {}, 3}, {0, 100, {}, 3}, {5, 100, {}, 3}, {255, 0, {}, 0}, {1, 100, straight_forward(550), 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardTest, ShipSpeedTable)
{
    // Straight ahead with the same duty on both channels; past the table nothing.
    const std::vector<ValueBand<Calls>> bands = {
        {0, 50, straight_forward(0)},      {51, 55, straight_forward(200)},    {56, 60, straight_forward(300)},
        {61, 65, straight_forward(350)},   {66, 70, straight_forward(400)},    {71, 75, straight_forward(450)},
        {76, 90, straight_forward(500)},   {91, 100, straight_forward(550)},   {101, 110, straight_forward(600)},
        {111, 120, straight_forward(650)}, {121, 130, straight_forward(700)},  {131, 140, straight_forward(750)},
        {141, 150, straight_forward(800)}, {151, 160, straight_forward(850)},  {161, 170, straight_forward(900)},
        {171, 180, straight_forward(950)}, {181, 200, straight_forward(1000)}, {201, 255, {}},
    };
    // The bands cover 0 to 255 without a gap, and their ends belong to them: 90 gives 500, 91
    // gives 550. The function is called directly here, with no latch involved.
    ship_Init_0301();
    check_bands("ship_mode_flont", bands, [&](int v) {
        // A fresh mark for each call of the lambda, so the result holds the writes of that one val
        // and is empty past 200.
        const size_t m = mark();
        ship_mode_flont(static_cast<uint8_t>(v));
        return calls_since(m);
    });
}

TEST_F(BoardTest, ShipSetupWritesNoDutyUntilTheFirstStop)
{
    ship_Init_0301();
    // The simulated pin shows -1 until a duty is written, which tells "never written" apart from
    // the 0 that the stop writes.
    EXPECT_EQ(sim::pin(21).pwm_value, -1);
    EXPECT_EQ(sim::pin(2).pwm_value, -1);
    ship_exit_0301();
    EXPECT_EQ(sim::pin(21).pwm_value, 0);
    EXPECT_EQ(sim::pin(2).pwm_value, 0);
}

}  // namespace
