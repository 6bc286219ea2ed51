// Cars 0101 and 0102: one control triple → the exact PWM and direction-pin writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actuation/car.h"
#include "actuation/gpio_pwm_car0102.h"
#include "actuation/gpio_pwm_carship.h"
#include "bands.h"
#include "board_fixture.h"

namespace {

using Calls = std::vector<std::string>;
using Bands = std::vector<ValueBand<Calls>>;
using Row = BandRow<Calls>;

// Expected trace of a command that makes a single PWM write on pin 21. The whole list is compared
// as text, so pwm21(68) matches exactly one entry, "pwmWrite(21,68)", and an additional write to
// any pin fails the row.
Calls pwm21(int v) { return {"pwmWrite(21," + std::to_string(v) + ")"}; }
Calls pwm2(int v) { return {"pwmWrite(2," + std::to_string(v) + ")"}; }

// Every other mode writes nothing, whatever the value.
const Bands kNothing = {{0, 255, {}}};

// Steering, the same on both cars.
const Bands kLeft = {{0, 44, pwm2(75)},    {45, 51, pwm2(86)},    {52, 57, pwm2(91)},    {58, 63, pwm2(97)},
                     {64, 69, pwm2(97)},   {70, 75, pwm2(102)},   {76, 81, pwm2(105)},   {82, 93, pwm2(108)},
                     {94, 100, pwm2(113)}, {101, 107, pwm2(119)}, {108, 120, pwm2(125)}, {121, 255, {}}};
// Same band edges as the left table, but not its exact mirror: 45-51 is 75 + 11 = 86 on the left
// and 75 - 12 = 63 on the right. These are the values the clamp test below expects for 110° and
// 70°, where the fraction is cut off. Keep the two tables separate rather than deriving one from
// the other.
const Bands kRight = {{0, 44, pwm2(75)},   {45, 51, pwm2(63)},   {52, 57, pwm2(61)},   {58, 63, pwm2(59)},
                      {64, 69, pwm2(55)},  {70, 75, pwm2(50)},   {76, 81, pwm2(47)},   {82, 93, pwm2(41)},
                      {94, 100, pwm2(36)}, {101, 107, pwm2(30)}, {108, 120, pwm2(25)}, {121, 255, {}}};

// The writes of one command, the same for each type byte.
template <class Drive> void check_drive(const Row& r, int mode, Drive drive, std::initializer_list<uint8_t> types)
{
    // All types run on the same board without a reset, and a row sends its first and last value
    // one after the other. Both must give the full list of writes, so a drive function that
    // skipped a write because the duty had not changed would fail here.
    for (uint8_t type : types) {
        SCOPED_TRACE("type " + std::to_string(type));
        check_band(r, [&](int val) {
            // The cast to a byte loses nothing: the tables end at 255 and their last band has no
            // value past it, so 256, which would wrap to 0, is not asked for.
            const uint8_t triple[3] = {type, static_cast<uint8_t>(mode), static_cast<uint8_t>(val)};
            return drive(triple);
        });
    }
}

// The mode of a table named "mode<N>_...".
int mode_of(const Row& r) { return std::stoi(r.table.substr(4)); }

// ---- car 0101 ------------------------------------------------------------------------

class Car0101Drive : public BoardTest, public ::testing::WithParamInterface<Row> {};

TEST_P(Car0101Drive, WritesOnlyTheChannelOfItsModeAndIgnoresTheTypeByte)
{
    // Must come before the first mark, so that whatever the init writes stays out of the compared
    // calls.
    car_Init_0101();
    check_drive(GetParam(), mode_of(GetParam()),
                [&](const uint8_t* triple) {
                    // The trace keeps growing over the commands of a row. Taking the mark anew for
                    // each command cuts out just the calls that this one made.
                    const size_t m = mark();
                    speed_change(triple);
                    return calls_since(m);
                },
                {0, 1, 255});
}

// The table name does two jobs: mode_of reads the mode byte from what follows "mode", and
// band_name builds the test name from it, such as mode1_50_55. That row sends 50 and 55, expecting
// 71, then 56, expecting the 70 of the next band. Names must stay unique within the suite, and
// braced tables need the explicit <Calls> because the type cannot be deduced from nested braces.
INSTANTIATE_TEST_SUITE_P(Bands, Car0101Drive,
                         ::testing::ValuesIn(
                             // forward, drive channel
                             band_rows<Calls>("mode1", {{0, 49, pwm21(75)},
                                                        {50, 55, pwm21(71)},
                                                        {56, 70, pwm21(70)},
                                                        {71, 75, pwm21(69)},
                                                        {76, 100, pwm21(68)},
                                                        {101, 110, pwm21(66)},
                                                        {111, 120, pwm21(65)},
                                                        {121, 130, pwm21(64)},
                                                        {131, 140, pwm21(62)},
                                                        {141, 150, pwm21(60)},
                                                        {151, 160, pwm21(59)},
                                                        {161, 170, pwm21(58)},
                                                        {171, 180, pwm21(57)},
                                                        {181, 190, pwm21(56)},
                                                        {191, 200, pwm21(55)},
                                                        {201, 255, {}}}) +
                             // reverse; 101-110 keeps the 91-100 value
                             band_rows<Calls>("mode2", {{0, 49, pwm21(75)},
                                                        {50, 55, pwm21(76)},
                                                        {56, 65, pwm21(77)},
                                                        {66, 75, pwm21(78)},
                                                        {76, 90, pwm21(79)},
                                                        {91, 100, pwm21(80)},
                                                        {101, 110, pwm21(80)},
                                                        {111, 120, pwm21(81)},
                                                        {121, 130, pwm21(82)},
                                                        {131, 140, pwm21(83)},
                                                        {141, 150, pwm21(84)},
                                                        {151, 160, pwm21(85)},
                                                        {161, 170, pwm21(86)},
                                                        {171, 180, pwm21(87)},
                                                        {181, 190, pwm21(88)},
                                                        {191, 200, pwm21(89)},
                                                        {201, 255, {}}}) +
                             // left and right, steering channel
                             band_rows("mode3", kLeft) + band_rows("mode4", kRight) +
                             // other modes
                             band_rows("mode0", kNothing) + band_rows("mode5", kNothing) +
                             band_rows("mode255", kNothing)),
                         band_name<Calls>);

// Looks at the pin state left after two commands instead of the trace. Forward 100 falls in the
// band 76-100, duty 68 on pin 21; left 45 falls in 45-51, duty 86 on pin 2. Both must still stand
// at the end.
TEST_F(BoardTest, Car0101SteeringKeepsTheDriveValue)
{
    car_Init_0101();
    const uint8_t forward[3] = {0, 1, 100};
    const uint8_t left[3] = {0, 3, 45};
    // The drive command goes first, so pin 21 already holds its duty when the steering command
    // runs and a stray write to it would show.
    speed_change(forward);
    speed_change(left);
    EXPECT_EQ(sim::pin(21).pwm_value, 68);
    EXPECT_EQ(sim::pin(2).pwm_value, 86);
}

// The expected values fit 25 + angle * 100 / 180 with the fraction cut off: 110 gives 86.1, so 86,
// and 70 gives 63.9, so 63. At 18, 72, 117 and 162 the exact result is a whole number (35, 65, 90,
// 115), so a rounding error just below it costs a full step: 117 expects 89 and 162 expects 114.
TEST_F(BoardTest, SteeringAngleIsClampedTo0To180)
{
    const struct {
        int angle;
        int value;
    } cases[] = {{-5, 25},
                 {0, 25},
                 {90, 75},
                 {110, 86},
                 {70, 63},
                 {180, 125},
                 {200, 125},
                 // Single-precision pulse and division: all-double arithmetic gives 34 at 18°
                 // and 90 at 117°, a double division 64 at 72°, all-single 115 at 162°.
                 {18, 35},
                 {72, 65},
                 {117, 89},
                 {162, 114}};
    for (const auto& c : cases) {
        // Both cars' functions set pin 2, so each result is read back before the other function
        // runs.
        car_calculate_L_R(c.angle);
        EXPECT_EQ(sim::pin(2).pwm_value, c.value) << "car0101 " << c.angle;
        car0102_calculate_L_R(c.angle);
        EXPECT_EQ(sim::pin(2).pwm_value, c.value) << "car0102 " << c.angle;
    }
}

// ---- car 0102 ------------------------------------------------------------------------

const char* kDirHigh = "digitalWrite(26,1)";
const char* kDirLow = "digitalWrite(26,0)";

// The order is part of the expectation: direction first, then duty. Swapping the two writes in the
// drive function fails the row even though the pins would end up the same.
Calls high_then(int v) { return {kDirHigh, "pwmWrite(21," + std::to_string(v) + ")"}; }
// A duty has to be read together with the direction. With pin 26 high it falls as the value rises,
// from 1000 at 1 to 0 at 200; with pin 26 low it rises, from 0 at 0 to 510 at 200.
Calls low_then(int v) { return {kDirLow, "pwmWrite(21," + std::to_string(v) + ")"}; }

// The fixture brings the board and the interface brings the row, so each row runs as its own test
// on a fresh board.
class Car0102Drive : public BoardTest, public ::testing::WithParamInterface<Row> {};

TEST_P(Car0102Drive, WritesTheDirectionPinAndTheDutyAndIgnoresTheTypeByte)
{
    car_Init_0102();
    check_drive(GetParam(), mode_of(GetParam()),
                [&](const uint8_t* triple) {
                    // The slice holds the direction write as well as the duty, so both are
                    // checked, and in order.
                    const size_t m = mark();
                    car0102_speed_change(triple);
                    return calls_since(m);
                },
                {0, 7, 255});
}

// Forward 0 needs a band of its own, since it makes three writes: high, low, then duty 0. With
// first equal to last, 0 is sent twice, then 1 must give high and 1000. Reverse needs no such
// band, because 0-49 already writes low and duty 0. From 50 on the reverse duty climbs by 25 per
// band, 160 to 385, and then jumps to 510.
INSTANTIATE_TEST_SUITE_P(Bands, Car0102Drive,
                         ::testing::ValuesIn(
                             // forward: direction high first, val 0 falls back to standstill
                             band_rows<Calls>("mode1", {{0, 0, {kDirHigh, kDirLow, "pwmWrite(21,0)"}},
                                                        {1, 49, high_then(1000)},
                                                        {50, 55, high_then(650)},
                                                        {56, 60, high_then(600)},
                                                        {61, 65, high_then(550)},
                                                        {66, 70, high_then(500)},
                                                        {71, 75, high_then(450)},
                                                        {76, 100, high_then(400)},
                                                        {101, 120, high_then(350)},
                                                        {121, 130, high_then(300)},
                                                        {131, 140, high_then(250)},
                                                        {141, 150, high_then(200)},
                                                        {151, 160, high_then(150)},
                                                        {161, 170, high_then(100)},
                                                        {171, 190, high_then(50)},
                                                        {191, 200, high_then(0)},
                                                        // past the table nothing, not even the direction
                                                        {201, 255, {}}}) +
                             // reverse: direction low first
                             band_rows<Calls>("mode2", {{0, 49, low_then(0)},
                                                        {50, 90, low_then(160)},
                                                        {91, 100, low_then(185)},
                                                        {101, 110, low_then(210)},
                                                        {111, 120, low_then(235)},
                                                        {121, 130, low_then(260)},
                                                        {131, 140, low_then(285)},
                                                        {141, 160, low_then(310)},
                                                        {161, 170, low_then(335)},
                                                        {171, 180, low_then(360)},
                                                        {181, 190, low_then(385)},
                                                        {191, 200, low_then(510)},
                                                        {201, 255, {}}}) +
                             // steering as car 0101
                             band_rows("mode3", kLeft) + band_rows("mode4", kRight) +
                             // other modes
                             band_rows("mode0", kNothing) + band_rows("mode5", kNothing) +
                             band_rows("mode200", kNothing)),
                         band_name<Calls>);

TEST_F(BoardTest, Car0102DirectionWritesAreLoggedAndOtherModesLogNothing)
{
    // Opened before the init, so a line logged by the init would also appear in the compared list.
    open_log();
    car_Init_0102();
    const uint8_t stop_forward[3] = {0, 1, 0};
    const uint8_t beyond[3] = {0, 1, 230};
    const uint8_t back[3] = {0, 2, 201};
    const uint8_t mode5[3] = {0, 5, 100};
    const uint8_t steer[3] = {0, 3, 100};
    // This is the one command here that touches the direction pin, and it does so twice, high and
    // then low. The four after it must stay silent; a line from any of them would follow the two
    // expected ones.
    car0102_speed_change(stop_forward);
    car0102_speed_change(mode5);
    car0102_speed_change(steer);
    car0102_speed_change(beyond);
    car0102_speed_change(back);
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"pin:26,1", "pin:26,0"}));
}

// Past the table neither pin moves: forward 230 after a reverse would otherwise raise the
// direction under the reverse duty (49 % forward), reverse 201 after a forward 1-49 drop
// it under 1000 (full reverse).
TEST_F(BoardTest, Car0102BeyondTheTableKeepsDirectionAndDuty)
{
    car_Init_0102();
    // The steps build on each other. Reverse 141 sets 310 with direction low, and forward 230 must
    // leave both alone; forward 20 sets 1000 with direction high, and reverse 201 and 255 must
    // leave those. Reordering the steps changes the expected values.
    const struct {
        uint8_t mode, val;
        int duty, direction;  // after the command
    } steps[] = {{2, 141, 310, 0}, {1, 230, 310, 0}, {1, 20, 1000, 1}, {2, 201, 1000, 1}, {2, 255, 1000, 1}};
    for (const auto& s : steps) {
        const uint8_t triple[3] = {0, s.mode, s.val};
        car0102_speed_change(triple);
        // The bytes are converted to int for the message, as a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(sim::pin(21).pwm_value, s.duty) << "mode " << int(s.mode) << " val " << int(s.val);
        EXPECT_EQ(sim::pin(26).level, s.direction) << "mode " << int(s.mode) << " val " << int(s.val);
    }
}

}  // namespace
