// Pan-tilt head 0401: the duty arithmetic, the 3-degree steps with their limits and
// printed duties, and the command mapping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actuation/gpio_pwm_ptz.h"
#include "actuation/pao.h"
#include "board_fixture.h"

namespace {

using Calls = std::vector<std::string>;

// The expected duties fit a pulse of 0.5 + angle / 270 * 2 and a duty of pulse / 20 * 1024 with
// the fraction dropped: 90 gives 1.1667, then 59.73, so 59. The rows for -10 and 300 repeat the
// duties of 0 and 270, so angles outside that range are held at its ends.
TEST(PanTiltArithmetic, DutyOfAngles)
{
    const struct {
        int angle;
        int duty;
    } cases[] = {{-10, 25}, {0, 25},   {30, 36},  {70, 52},  {72, 52},  {87, 58},   {90, 59},
                 {93, 60},  {108, 66}, {110, 67}, {147, 81}, {150, 82}, {270, 128}, {300, 128}};
    for (const auto& c : cases) {
        EXPECT_EQ(calculate_duty_cycle(calculate_pulse_width(c.angle)), c.duty) << c.angle;
    }
    EXPECT_FLOAT_EQ(calculate_pulse_width(0), 0.5f);
    EXPECT_FLOAT_EQ(calculate_pulse_width(90), 1.1666666f);
    EXPECT_FLOAT_EQ(calculate_pulse_width(270), 2.5f);
}

// Runs `step` n times and returns what it printed, one duty a line.
std::string run_steps(void (*step)(), int n)
{
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < n; ++i)
        step();
    // Google Test allows one stdout capture at a time, so a caller must not hold its own open
    // around run_steps.
    return ::testing::internal::GetCapturedStdout();
}

std::string lines(std::initializer_list<int> duties)
{
    std::string s;
    for (int d : duties)
        s += std::to_string(d) + "\n";
    return s;
}

// The tests compare whole strings, so this text must match the sim's trace format exactly.
Calls writes(int pin, std::initializer_list<int> duties)
{
    Calls c;
    for (int d : duties)
        c.push_back("pwmWrite(" + std::to_string(pin) + "," + std::to_string(d) + ")");
    return c;
}

struct StepCase {
    const char* name;
    void (*step)();
    int pin;
    std::vector<int> duties;  // one per step, printed and written
    // The global the step moves: val_change for pin 2, val_up_down for pin 21.
    int32_t* angle;
    int final_angle;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class PanTiltSteps : public BoardTest, public ::testing::WithParamInterface<StepCase> {};

// The duties count from 90, and ptr_Init_0401 leaves the angles alone, so both must already be 90
// when the test starts.
TEST_P(PanTiltSteps, PrintAndWriteTheDutyOfEachStepUpToTheLimit)
{
    const StepCase& c = GetParam();
    ptr_Init_0401();
    std::string expected_out;
    Calls expected_calls;
    // A step at the limit still prints and writes, so a repeated last duty is expected in both
    // lists.
    for (int d : c.duties) {
        expected_out += std::to_string(d) + "\n";
        expected_calls.push_back("pwmWrite(" + std::to_string(c.pin) + "," + std::to_string(d) + ")");
    }
    const size_t m = mark();
    EXPECT_EQ(run_steps(c.step, static_cast<int>(c.duties.size())), expected_out);
    EXPECT_EQ(calls_since(m), expected_calls);
    // 72 and 70 both give duty 52, so in the Down case only the stored angle shows the hold at 70.
    EXPECT_EQ(*c.angle, c.final_angle);
}

INSTANTIATE_TEST_SUITE_P(
    FromTheStart, PanTiltSteps,
    ::testing::Values(
        // twenty steps reach 150, the 21st stays there
        StepCase{"Right",
                 PTZ_pwm_right,
                 2,
                 {60, 62, 63, 64, 65, 66, 67, 68, 69, 71, 72, 73, 74, 75, 76, 77, 79, 80, 81, 82, 82},
                 &val_change,
                 150},
        StepCase{"Left",
                 PTZ_pwm_left,
                 2,
                 {58, 57, 56, 55, 54, 52, 51, 50, 49, 48, 47, 46, 44, 43, 42, 41, 40, 39, 38, 36, 36},
                 &val_change,
                 30},
        // 93 ... 108, then 111 is held at 110
        StepCase{"Up", PTZ_pwm_up, 21, {60, 62, 63, 64, 65, 66, 67, 67}, &val_up_down, 110},
        // 87 ... 72, then 69 is raised to 70
        StepCase{"Down", PTZ_pwm_down, 21, {58, 57, 56, 55, 54, 52, 52, 52}, &val_up_down, 70}),
    [](const auto& info) { return std::string(info.param.name); });

// Six steps up reach 108 and the seventh is held at 110. The next step down must count from 110,
// not 111; duty 66 fits both 107 and 108, so the angle check decides.
TEST_F(BoardTest, PanTiltDownFromTheUpperLimit)
{
    ptr_Init_0401();
    run_steps(PTZ_pwm_up, 7);
    EXPECT_EQ(val_up_down, 110);
    EXPECT_EQ(run_steps(PTZ_pwm_down, 1), lines({66}));
    EXPECT_EQ(val_up_down, 107);
}

TEST_F(BoardTest, PanTiltCommandMapping)
{
    // The rows depend on their order: up then down, and right then left, each return to 90, so the
    // whole table can run twice. The values 1, 255, 100 and 7 each cause one step, so only zero or
    // nonzero matters.
    const struct {
        int mode;
        int val;
        std::string out;
        Calls calls;
    } cases[] = {
        {1, 1, lines({60}), writes(21, {60})},  // up
        {2, 255, lines({59}), writes(21, {59})},  // down, back to 90
        {3, 100, lines({60}), writes(2, {60})},  // right
        {4, 7, lines({59}), writes(2, {59})},  // left, back to 90
        {1, 0, "", {}},  // val 0: nothing
        {3, 0, "", {}},
        {5, 100, "", {}},
        {0, 100, "", {}},
    };
    ptr_Init_0401();
    // Both passes expect the same results, so the first byte of the triple must have no effect.
    for (uint8_t type : {0, 255}) {
        for (const auto& c : cases) {
            const uint8_t triple[3] = {type, static_cast<uint8_t>(c.mode), static_cast<uint8_t>(c.val)};
            const size_t m = mark();
            ::testing::internal::CaptureStdout();
            PTZ_pwm_change(triple);
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out) << c.mode << "," << c.val;
            EXPECT_EQ(calls_since(m), c.calls) << c.mode << "," << c.val;
        }
    }
    EXPECT_EQ(val_change, 90);
    EXPECT_EQ(val_up_down, 90);
}

// Set-up writes duty 59, that of 90 degrees, whatever the stored angles are. Duties computed from
// 120 and 100 would be 71 and 63.
TEST_F(BoardTest, PanTiltSetupDoesNotMoveTheAngles)
{
    val_change = 120;
    val_up_down = 100;
    ptr_Init_0401();
    EXPECT_EQ(sim::pin(21).pwm_value, 59);
    EXPECT_EQ(sim::pin(2).pwm_value, 59);
    EXPECT_EQ(val_change, 120);
    EXPECT_EQ(val_up_down, 100);
}

}  // namespace
