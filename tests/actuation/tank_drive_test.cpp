// Tank 0202: track pulses, the direction memory and the left track's +25 wrap; the
// recoil stop's non-pool paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actuation/gpio_pwm_tank0202.h"
#include "actuation/tank.h"
#include "bands.h"
#include "board_fixture.h"
#include "common/delay.h"

namespace {

using Calls = std::vector<std::string>;

// The right track is a single pulse on pin 2, the left one on pin 21; a command is expected to
// touch just one of them.
Calls right(int v) { return {"pwmWrite(2," + std::to_string(v) + ")"}; }
Calls left(int v) { return {"pwmWrite(21," + std::to_string(v) + ")"}; }

struct Step {
    int mode;
    int val;
    Calls calls;
    // The remembered direction: 1 after a mode 2 command with a val other than 0, and 0 after a
    // mode 1 command or a val of 0 in mode 2.
    int modecount;  // afterwards
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const Sequence& c, std::ostream* os) { *os << c.name; }

class TankDrive : public BoardTest, public ::testing::WithParamInterface<Sequence> {};

// Every step checks both the writes and modecount, since a command can change the memory without
// writing, as {2, 255} does.
TEST_P(TankDrive, MovesOneTrackPerCommandAndIgnoresTheTypeByte)
{
    tank_Init_0202();
    for (uint8_t type : {0, 99}) {
        // Start each pass from the forward sense; a 1 left over from the first pass would swap the
        // left track's pulses in the second.
        modecount = 0;
        for (size_t i = 0; i < GetParam().steps.size(); ++i) {
            const Step& s = GetParam().steps[i];
            SCOPED_TRACE("type " + std::to_string(type) + ", step " + std::to_string(i));
            const uint8_t triple[3] = {type, static_cast<uint8_t>(s.mode), static_cast<uint8_t>(s.val)};
            const size_t m = mark();
            tank0202_change(triple);
            EXPECT_EQ(calls_since(m), s.calls);
            EXPECT_EQ(modecount, s.modecount);
        }
    }
}

// Modes 3 and 4 look up val + 25 in a byte. So {3, 100} reads the row of 125 and gives 63, the
// back pulse; after mode 2 it gives 87, the forward one, and mode 4 is the mirror image. 24
// becomes 49 and rests at 75, 175 becomes 200 and still moves, 176 becomes 201 and writes nothing,
// and 231 becomes 256, which wraps to 0 and rests again. Modes 1 and 2 use val as it is, so 200 is
// their last moving value.
INSTANTIATE_TEST_SUITE_P(
    Sequences, TankDrive,
    ::testing::Values(
        Sequence{"ForwardThenLeftIsLeftBack", {{1, 100, right(84), 0}, {3, 100, left(63), 0}, {4, 100, left(87), 0}}},
        Sequence{"BackSwapsTheLeftSense", {{2, 100, right(68), 1}, {3, 100, left(87), 1}, {4, 100, left(63), 1}}},
        Sequence{"ZeroClearsTheDirection", {{2, 100, right(68), 1}, {2, 0, right(75), 0}, {3, 100, left(63), 0}}},
        Sequence{"BackPastTheTableStillRemembers", {{2, 255, {}, 1}, {3, 100, left(87), 1}}},
        Sequence{"PlusTwentyFiveWraps",
                 {{3, 24, left(75), 0},
                  {3, 25, left(72), 0},
                  {3, 175, left(56), 0},
                  {4, 175, left(94), 0},
                  {3, 176, {}, 0},
                  {4, 230, {}, 0},
                  {3, 231, left(75), 0},
                  {4, 255, left(75), 0}}},
        Sequence{"RightPastTheTable", {{1, 201, {}, 0}, {1, 200, right(94), 0}, {2, 201, {}, 1}}},
        Sequence{"OtherModes", {{2, 100, right(68), 1}, {0, 100, {}, 1}, {5, 0, {}, 1}, {255, 255, {}, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardTest, TankPulseTables)
{
    // One column for each pulse function. 75 is rest; the forward columns rise above it and the
    // back columns fall below it, not always by the same amount on the two tracks.
    struct Pulses {
        int lift_flont, lift_back, right_flont, right_back;  // -1: no write
    };
    // All four functions change value at the same vals, so one list of bands, both ends included,
    // serves them all.
    const std::vector<ValueBand<Pulses>> bands = {
        {0, 49, {75, 75, 75, 75}},    {50, 55, {78, 72, 78, 71}},   {56, 60, {79, 71, 79, 70}},
        {61, 65, {80, 70, 80, 70}},   {66, 70, {81, 69, 81, 70}},   {71, 75, {82, 68, 82, 69}},
        {76, 90, {83, 67, 83, 68}},   {91, 100, {84, 66, 84, 68}},  {101, 110, {85, 65, 85, 66}},
        {111, 120, {86, 64, 86, 65}}, {121, 130, {87, 63, 87, 64}}, {131, 140, {88, 62, 88, 62}},
        {141, 150, {89, 61, 89, 60}}, {151, 160, {90, 60, 90, 59}}, {161, 170, {91, 59, 91, 58}},
        {171, 180, {92, 58, 92, 57}}, {181, 190, {93, 57, 93, 56}}, {191, 200, {94, 56, 94, 55}},
        {201, 255, {-1, -1, -1, -1}},
    };
    const struct {
        const char* name;
        void (*fn)(uint8_t);
        int pin;
        // A pointer to member selects the column of Pulses that belongs to the function, so the
        // loop below needs no branch for each one.
        int Pulses::*expected;
    } fns[] = {{"mode_lift_flont", mode_lift_flont, 21, &Pulses::lift_flont},
               {"mode_lift_back", mode_lift_back, 21, &Pulses::lift_back},
               {"mode_right_flont", mode_right_flont, 2, &Pulses::right_flont},
               {"mode_right_back", mode_right_back, 2, &Pulses::right_back}};
    tank_Init_0202();
    for (const auto& f : fns) {
        std::vector<ValueBand<Calls>> writes;
        for (const auto& b : bands) {
            const int want = b.value.*f.expected;
            const std::string write = "pwmWrite(" + std::to_string(f.pin) + "," + std::to_string(want) + ")";
            // A -1 becomes an empty list, meaning no call at all, and the text built above is
            // dropped. For mode_lift_back the band 91 to 100 becomes pwmWrite(21,66).
            writes.push_back({b.first, b.last, want < 0 ? Calls{} : Calls{write}});
        }
        check_bands(f.name, writes, [&](int v) {
            const size_t m = mark();
            f.fn(static_cast<uint8_t>(v));
            return calls_since(m);
        });
    }
}

TEST_F(BoardTest, RecoilStopIgnoresOtherPinsWithALogLine)
{
    // Opened before the call so that the message ends up in the file read back below.
    open_log();
    tank_Init_0202();
    // shot_count is a global, so it is set here to make the later check for 0 mean that this call
    // left it alone.
    shot_count = 0;
    const size_t m = mark();
    EXPECT_EQ(tank_shot_back_stop(26, 1), 1);
    EXPECT_EQ(calls_since(m), Calls{});
    EXPECT_EQ(pool_tank, nullptr);
    EXPECT_EQ(shot_count, 0);
    // The message carries its own line feed, so an empty line follows it.
    const std::string log = read_file(root.file("log/log.log"));
    EXPECT_NE(log.find("] 非27引脚\n\n"), std::string::npos) << log;
}

// With shot_count at 0, a low level on pin 27 puts the right track to rest and counts one shot.
// The high level after it restarts the millisecond counter but creates no pool and writes nothing.
TEST_F(BoardTest, RecoilStopFirstReleaseMeansNoPoolEver)
{
    tank_Init_0202();
    shot_count = 0;
    size_t m = mark();
    EXPECT_EQ(tank_shot_back_stop(27, 0), 0);
    EXPECT_EQ(calls_since(m), right(75));
    EXPECT_EQ(shot_count, 1);

    // Any value other than 0 would do: it makes the reset by the next call visible.
    device_delay_count = 5000;
    m = mark();
    tank_shot_back_stop(27, 1);
    EXPECT_EQ(pool_tank, nullptr);
    EXPECT_EQ(device_delay_count.load(), 0);
    EXPECT_EQ(calls_since(m), Calls{});
}

// The task function is called directly with the counter set by hand, so the edges are exact and no
// thread or real time is involved: 19 writes nothing, 20 starts the pulse of 68, and 41 returns to
// 75.
TEST_F(BoardTest, RecoilTaskActsOnTheMillisecondsSinceTheShot)
{
    // Milliseconds: nothing yet, then the recoil pulse, then rest; the counter holds at 10000.
    const std::vector<ValueBand<Calls>> bands = {{0, 19, {}}, {20, 40, right(68)}, {41, 10000, right(75)}};
    tank_Init_0202();
    check_bands("recoil", bands, [&](int ms) {
        device_delay_count = ms;
        const size_t m = mark();
        tank_shot_back_stop_task_function(nullptr);
        return calls_since(m);
    });
}

}  // namespace
