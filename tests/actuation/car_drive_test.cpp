// Cars 0101 and 0102: one control triple → the exact PWM and direction-pin writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actuation/car.h"
#include "actuation/gpio_pwm_car0102.h"
#include "actuation/gpio_pwm_carship.h"
#include "board_fixture.h"

namespace {

using Calls = std::vector<std::string>;

struct DriveCase {
    int mode;
    int val;
    Calls calls;  // empty: nothing written
};

std::string case_name(const ::testing::TestParamInfo<DriveCase>& info)
{
    return "mode" + std::to_string(info.param.mode) + "_val" + std::to_string(info.param.val);
}

Calls pwm21(int v) { return {"pwmWrite(21," + std::to_string(v) + ")"}; }
Calls pwm2(int v) { return {"pwmWrite(2," + std::to_string(v) + ")"}; }

// ---- car 0101 ------------------------------------------------------------------------

class Car0101Drive : public BoardTest, public ::testing::WithParamInterface<DriveCase> {};

TEST_P(Car0101Drive, WritesOnlyTheChannelOfItsModeAndIgnoresTheTypeByte)
{
    car_Init_0101();
    for (uint8_t type : {0, 1, 255}) {
        const uint8_t triple[3] = {type, static_cast<uint8_t>(GetParam().mode), static_cast<uint8_t>(GetParam().val)};
        const size_t m = mark();
        speed_change(triple);
        EXPECT_EQ(calls_since(m), GetParam().calls) << "type " << int(type);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bands, Car0101Drive,
    ::testing::Values(
        // forward, drive channel
        DriveCase{1, 0, pwm21(75)}, DriveCase{1, 49, pwm21(75)}, DriveCase{1, 50, pwm21(71)},
        DriveCase{1, 55, pwm21(71)}, DriveCase{1, 56, pwm21(70)}, DriveCase{1, 70, pwm21(70)},
        DriveCase{1, 71, pwm21(69)}, DriveCase{1, 76, pwm21(68)}, DriveCase{1, 100, pwm21(68)},
        DriveCase{1, 101, pwm21(66)}, DriveCase{1, 111, pwm21(65)}, DriveCase{1, 121, pwm21(64)},
        DriveCase{1, 131, pwm21(62)}, DriveCase{1, 141, pwm21(60)}, DriveCase{1, 151, pwm21(59)},
        DriveCase{1, 161, pwm21(58)}, DriveCase{1, 171, pwm21(57)}, DriveCase{1, 181, pwm21(56)},
        DriveCase{1, 191, pwm21(55)}, DriveCase{1, 200, pwm21(55)}, DriveCase{1, 201, {}},
        DriveCase{1, 255, {}},
        // upper bounds of the forward bands
        DriveCase{1, 75, pwm21(69)}, DriveCase{1, 110, pwm21(66)}, DriveCase{1, 120, pwm21(65)},
        DriveCase{1, 130, pwm21(64)}, DriveCase{1, 140, pwm21(62)}, DriveCase{1, 150, pwm21(60)},
        DriveCase{1, 160, pwm21(59)}, DriveCase{1, 170, pwm21(58)}, DriveCase{1, 180, pwm21(57)},
        DriveCase{1, 190, pwm21(56)},
        // reverse; 101-110 keeps the 91-100 value
        DriveCase{2, 49, pwm21(75)}, DriveCase{2, 50, pwm21(76)}, DriveCase{2, 56, pwm21(77)},
        DriveCase{2, 66, pwm21(78)}, DriveCase{2, 76, pwm21(79)}, DriveCase{2, 90, pwm21(79)},
        DriveCase{2, 91, pwm21(80)}, DriveCase{2, 100, pwm21(80)}, DriveCase{2, 101, pwm21(80)},
        DriveCase{2, 110, pwm21(80)}, DriveCase{2, 111, pwm21(81)}, DriveCase{2, 121, pwm21(82)},
        DriveCase{2, 131, pwm21(83)}, DriveCase{2, 141, pwm21(84)}, DriveCase{2, 151, pwm21(85)},
        DriveCase{2, 161, pwm21(86)}, DriveCase{2, 171, pwm21(87)}, DriveCase{2, 181, pwm21(88)},
        DriveCase{2, 200, pwm21(89)}, DriveCase{2, 201, {}}, DriveCase{2, 255, {}},
        DriveCase{2, 0, pwm21(75)}, DriveCase{2, 55, pwm21(76)}, DriveCase{2, 65, pwm21(77)},
        DriveCase{2, 75, pwm21(78)}, DriveCase{2, 120, pwm21(81)}, DriveCase{2, 130, pwm21(82)},
        DriveCase{2, 140, pwm21(83)}, DriveCase{2, 150, pwm21(84)}, DriveCase{2, 160, pwm21(85)},
        DriveCase{2, 170, pwm21(86)}, DriveCase{2, 180, pwm21(87)}, DriveCase{2, 190, pwm21(88)},
        DriveCase{2, 191, pwm21(89)},
        // left, steering channel
        DriveCase{3, 0, pwm2(75)}, DriveCase{3, 44, pwm2(75)}, DriveCase{3, 45, pwm2(86)},
        DriveCase{3, 51, pwm2(86)}, DriveCase{3, 52, pwm2(91)}, DriveCase{3, 58, pwm2(97)},
        DriveCase{3, 69, pwm2(97)}, DriveCase{3, 70, pwm2(102)}, DriveCase{3, 76, pwm2(105)},
        DriveCase{3, 82, pwm2(108)}, DriveCase{3, 93, pwm2(108)}, DriveCase{3, 94, pwm2(113)},
        DriveCase{3, 101, pwm2(119)}, DriveCase{3, 108, pwm2(125)}, DriveCase{3, 120, pwm2(125)},
        DriveCase{3, 121, {}}, DriveCase{3, 57, pwm2(91)}, DriveCase{3, 63, pwm2(97)},
        DriveCase{3, 64, pwm2(97)}, DriveCase{3, 75, pwm2(102)}, DriveCase{3, 81, pwm2(105)},
        DriveCase{3, 100, pwm2(113)}, DriveCase{3, 107, pwm2(119)},
        // right
        DriveCase{4, 44, pwm2(75)}, DriveCase{4, 45, pwm2(63)}, DriveCase{4, 52, pwm2(61)},
        DriveCase{4, 58, pwm2(59)}, DriveCase{4, 64, pwm2(55)}, DriveCase{4, 70, pwm2(50)},
        DriveCase{4, 76, pwm2(47)}, DriveCase{4, 82, pwm2(41)}, DriveCase{4, 94, pwm2(36)},
        DriveCase{4, 101, pwm2(30)}, DriveCase{4, 120, pwm2(25)}, DriveCase{4, 121, {}},
        DriveCase{4, 0, pwm2(75)}, DriveCase{4, 51, pwm2(63)}, DriveCase{4, 57, pwm2(61)},
        DriveCase{4, 63, pwm2(59)}, DriveCase{4, 69, pwm2(55)}, DriveCase{4, 75, pwm2(50)},
        DriveCase{4, 81, pwm2(47)}, DriveCase{4, 93, pwm2(41)}, DriveCase{4, 100, pwm2(36)},
        DriveCase{4, 107, pwm2(30)}, DriveCase{4, 108, pwm2(25)},
        // other modes
        DriveCase{0, 100, {}}, DriveCase{5, 100, {}}, DriveCase{255, 0, {}}),
    case_name);

TEST_F(BoardTest, Car0101SteeringKeepsTheDriveValue)
{
    car_Init_0101();
    const uint8_t forward[3] = {0, 1, 100};
    const uint8_t left[3] = {0, 3, 45};
    speed_change(forward);
    speed_change(left);
    EXPECT_EQ(sim::pin(21).pwm_value, 68);
    EXPECT_EQ(sim::pin(2).pwm_value, 86);
}

TEST_F(BoardTest, SteeringAngleIsClampedTo0To180)
{
    const struct {
        int angle;
        int value;
    } cases[] = {{-5, 25}, {0, 25}, {90, 75}, {110, 86}, {70, 63}, {180, 125}, {200, 125},
                 // Single-precision pulse and division: all-double arithmetic gives 34 at 18°
                 // and 90 at 117°, a double division 64 at 72°, all-single 115 at 162°.
                 {18, 35}, {72, 65}, {117, 89}, {162, 114}};
    for (const auto& c : cases) {
        car_calculate_L_R(c.angle);
        EXPECT_EQ(sim::pin(2).pwm_value, c.value) << "car0101 " << c.angle;
        car0102_calculate_L_R(c.angle);
        EXPECT_EQ(sim::pin(2).pwm_value, c.value) << "car0102 " << c.angle;
    }
}

// ---- car 0102 ------------------------------------------------------------------------

const char* kDirHigh = "digitalWrite(26,1)";
const char* kDirLow = "digitalWrite(26,0)";

Calls high_then(int v) { return {kDirHigh, "pwmWrite(21," + std::to_string(v) + ")"}; }
Calls low_then(int v) { return {kDirLow, "pwmWrite(21," + std::to_string(v) + ")"}; }

class Car0102Drive : public BoardTest, public ::testing::WithParamInterface<DriveCase> {};

TEST_P(Car0102Drive, WritesTheDirectionPinAndTheDutyAndIgnoresTheTypeByte)
{
    car_Init_0102();
    for (uint8_t type : {0, 7, 255}) {
        const uint8_t triple[3] = {type, static_cast<uint8_t>(GetParam().mode), static_cast<uint8_t>(GetParam().val)};
        const size_t m = mark();
        car0102_speed_change(triple);
        EXPECT_EQ(calls_since(m), GetParam().calls) << "type " << int(type);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bands, Car0102Drive,
    ::testing::Values(
        // forward: direction high first, val 0 falls back to standstill
        DriveCase{1, 0, {kDirHigh, kDirLow, "pwmWrite(21,0)"}}, DriveCase{1, 1, high_then(1000)},
        DriveCase{1, 49, high_then(1000)}, DriveCase{1, 50, high_then(650)}, DriveCase{1, 56, high_then(600)},
        DriveCase{1, 61, high_then(550)}, DriveCase{1, 66, high_then(500)}, DriveCase{1, 71, high_then(450)},
        DriveCase{1, 76, high_then(400)}, DriveCase{1, 100, high_then(400)}, DriveCase{1, 101, high_then(350)},
        DriveCase{1, 120, high_then(350)}, DriveCase{1, 121, high_then(300)}, DriveCase{1, 131, high_then(250)},
        DriveCase{1, 141, high_then(200)}, DriveCase{1, 151, high_then(150)}, DriveCase{1, 161, high_then(100)},
        DriveCase{1, 171, high_then(50)}, DriveCase{1, 190, high_then(50)}, DriveCase{1, 191, high_then(0)},
        DriveCase{1, 200, high_then(0)}, DriveCase{1, 201, {kDirHigh}}, DriveCase{1, 230, {kDirHigh}},
        DriveCase{1, 55, high_then(650)}, DriveCase{1, 60, high_then(600)}, DriveCase{1, 65, high_then(550)},
        DriveCase{1, 70, high_then(500)}, DriveCase{1, 75, high_then(450)}, DriveCase{1, 130, high_then(300)},
        DriveCase{1, 140, high_then(250)}, DriveCase{1, 150, high_then(200)}, DriveCase{1, 160, high_then(150)},
        DriveCase{1, 170, high_then(100)},
        // reverse: direction low first
        DriveCase{2, 0, low_then(0)}, DriveCase{2, 49, low_then(0)}, DriveCase{2, 50, low_then(160)},
        DriveCase{2, 90, low_then(160)}, DriveCase{2, 91, low_then(185)}, DriveCase{2, 101, low_then(210)},
        DriveCase{2, 111, low_then(235)}, DriveCase{2, 121, low_then(260)}, DriveCase{2, 131, low_then(285)},
        DriveCase{2, 141, low_then(310)}, DriveCase{2, 160, low_then(310)}, DriveCase{2, 161, low_then(335)},
        DriveCase{2, 171, low_then(360)}, DriveCase{2, 181, low_then(385)}, DriveCase{2, 191, low_then(510)},
        DriveCase{2, 200, low_then(510)}, DriveCase{2, 201, {kDirLow}},
        DriveCase{2, 100, low_then(185)}, DriveCase{2, 110, low_then(210)}, DriveCase{2, 120, low_then(235)},
        DriveCase{2, 130, low_then(260)}, DriveCase{2, 140, low_then(285)}, DriveCase{2, 170, low_then(335)},
        DriveCase{2, 180, low_then(360)}, DriveCase{2, 190, low_then(385)},
        // steering as car 0101
        DriveCase{3, 44, pwm2(75)}, DriveCase{3, 45, pwm2(86)}, DriveCase{3, 64, pwm2(97)},
        DriveCase{3, 120, pwm2(125)}, DriveCase{3, 121, {}}, DriveCase{4, 45, pwm2(63)},
        DriveCase{4, 66, pwm2(55)}, DriveCase{4, 120, pwm2(25)}, DriveCase{4, 121, {}},
        // other modes
        DriveCase{0, 100, {}}, DriveCase{5, 0, {}}, DriveCase{200, 100, {}}),
    case_name);

TEST_F(BoardTest, Car0102DirectionWritesAreLoggedAndOtherModesLogNothing)
{
    open_log();
    car_Init_0102();
    const uint8_t stop_forward[3] = {0, 1, 0};
    const uint8_t beyond[3] = {0, 1, 230};
    const uint8_t back[3] = {0, 2, 201};
    const uint8_t mode5[3] = {0, 5, 100};
    const uint8_t steer[3] = {0, 3, 100};
    car0102_speed_change(stop_forward);
    car0102_speed_change(mode5);
    car0102_speed_change(steer);
    car0102_speed_change(beyond);
    car0102_speed_change(back);
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"pin:26,1", "pin:26,0", "pin:26,1", "pin:26,0"}));
}

TEST_F(BoardTest, Car0102ForwardBeyondTheTableKeepsTheReverseDuty)
{
    car_Init_0102();
    const uint8_t back[3] = {0, 2, 141};
    const uint8_t beyond[3] = {0, 1, 230};
    car0102_speed_change(back);
    car0102_speed_change(beyond);
    EXPECT_EQ(sim::pin(21).pwm_value, 310);
    EXPECT_EQ(sim::pin(26).level, 1);
}

}  // namespace
