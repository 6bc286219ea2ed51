// Model set-up over the sim trace, the model registry, the single-pin operations and
// the stop functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "actuation/car.h"
#include "actuation/device_exit.h"
#include "actuation/gpio_pwm_car0102.h"
#include "actuation/gpio_pwm_tank0202.h"
#include "actuation/models.h"
#include "actuation/pao.h"
#include "actuation/ship.h"
#include "actuation/tank.h"
#include "board_fixture.h"
#include "platform/gpio.h"
#include "support/control_api.h"

namespace {

using Calls = std::vector<std::string>;

// Each plain output: output mode, then low, before the next pin.
Calls outputs(std::initializer_list<int> pins)
{
    // One string per call, spelt as the trace spells it with no space after the comma, because the
    // lists are compared string by string. outputs({5, 6}) gives pinMode(5,1), digitalWrite(5,0),
    // pinMode(6,1), digitalWrite(6,0).
    Calls c;
    for (int p : pins) {
        c.push_back("pinMode(" + std::to_string(p) + ",1)");
        c.push_back("digitalWrite(" + std::to_string(p) + ",0)");
    }
    return c;
}

// Joins two call lists in order, so an expected trace can be written as a chain of parts. The left
// side is taken by value: it is this function's own copy to append to, and the shared constants
// stay unchanged.
Calls operator+(Calls a, const Calls& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Both channels are put in PWM mode before either gets a clock, then channel 21 is finished before
// channel 2. The order counts, since whole lists are compared.
const Calls kPwm1000 = {"pinMode(21,2)",        "pinMode(2,2)",       "pwmSetClock(21,480)",
                        "pwmSetRange(21,1000)", "pwmSetClock(2,480)", "pwmSetRange(2,1000)"};
// The same six calls with a range of 1024. A duty therefore means a different share here: 75 of
// 1000 is 7.5 %, while 59 of 1024 is about 5.8 %.
const Calls kPwm1024 = {"pinMode(21,2)",        "pinMode(2,2)",       "pwmSetClock(21,480)",
                        "pwmSetRange(21,1024)", "pwmSetClock(2,480)", "pwmSetRange(2,1024)"};

// One model's set-up function with the code it must store and the full trace it must leave.
struct SetupCase {
    const char* name;
    void (*setup)();
    uint16_t code;
    Calls calls;
};

// gtest finds this by the argument's type and prints the model name in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

std::vector<SetupCase> setup_cases()
{
    // The plain pin lists differ because a pin has one role per model. Tank 0201 has 2 and 21 as
    // plain outputs and so no PWM part; tank0202 and ptz0401 leave 27 out of the list and create
    // it as soft PWM with range 100. tank0202 and ship0301 end without a pwmWrite, so their
    // channels have no duty yet after set-up.
    return {
        {"car0101", car_Init_0101, 101,
         outputs({5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}) + kPwm1000 +
             Calls{"pwmWrite(21,75)", "pwmWrite(2,75)"}},
        {"car0102", car_Init_0102, 102,
         outputs({5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}) + kPwm1000 + Calls{"pwmWrite(21,0)", "pwmWrite(2,75)"}},
        {"tank0201", tank_Init_0201, 201, outputs({2, 5, 6, 7, 10, 16, 20, 21, 22, 23, 24, 25, 26, 27})},
        {"tank0202", tank_Init_0202, 202,
         outputs({5, 6, 7, 16, 20, 22, 23, 24, 26}) + Calls{"softPwmCreate(27,0,100)"} + kPwm1000},
        {"ship0301", ship_Init_0301, 301, outputs({5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}) + kPwm1000},
        {"ptz0401", ptr_Init_0401, 401,
         outputs({5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26}) + Calls{"softPwmCreate(27,0,100)"} + kPwm1024 +
             Calls{"pwmWrite(21,59)", "pwmWrite(2,59)"}},
    };
}

// TEST_P needs a fixture that is both a gtest test, which BoardTest brings, and a source of
// parameters.
class SetupTest : public BoardTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SetupTest, PerformsTheProfileCallsInOrderAndStoresTheCodeLast)
{
    const SetupCase& c = GetParam();
    // Zero is the code before a set-up; checking it first shows that the code read at the end was
    // stored by this set-up.
    EXPECT_EQ(control_api::model_code(), 0);
    c.setup();
    // Compared from the very first call, so an extra, missing or swapped call fails as much as a
    // wrong value.
    EXPECT_EQ(calls_since(0), c.calls);
    EXPECT_EQ(control_api::model_code(), c.code);
}

// The lambda makes the case name the test's suffix. gtest accepts letters, digits and underscores
// there, and two cases may not share a name.
INSTANTIATE_TEST_SUITE_P(Models, SetupTest, ::testing::ValuesIn(setup_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardTest, Car0101BoardStateAfterSetup)
{
    car_Init_0101();
    // Reads the resulting pin state rather than the call list: mode 1 is an output, mode 2 a PWM
    // channel.
    for (int p : {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}) {
        EXPECT_EQ(sim::pin(p).mode, 1) << p;
        EXPECT_EQ(sim::pin(p).level, 0) << p;
    }
    for (int p : {21, 2}) {
        const sim::PinState s = sim::pin(p);
        EXPECT_EQ(s.mode, 2) << p;
        EXPECT_EQ(s.pwm_clock, 480) << p;
        EXPECT_EQ(s.pwm_range, 1000) << p;
        EXPECT_EQ(s.pwm_value, 75) << p;
    }
}

// The pin table holds 40: set-ups past it (one process setting a model up again and again)
// take no more pins, say so, and write nothing past the table.
TEST_F(BoardTest, SetUpsPastThePinTableAreRefusedNotWrittenPastIt)
{
    // The log has to be open before the set-ups run, or the message counted below would not be in
    // it.
    open_log();
    // Four runs ask for 48 entries: three fill 36, the fourth finds room for four, and eight are
    // left over. The count carries on from one set-up to the next, and the message is expected
    // once, not once per pin left out.
    for (int i = 0; i < 4; ++i)
        car_Init_0101();  // 12 plain outputs each
    EXPECT_EQ(gpioCount, 40);
    const std::vector<std::string> messages = log_messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("The pin table is full (40 pins)"); }),
              1);
}

// The expected registry entry of one model. A null pointer is a real expectation: the model has no
// such function, so code that uses the profile must test for it before calling.
struct RegistryRow {
    int index;
    const char* key;
    uint16_t code;
    void (*setup)();
    void (*stop)();
    // Takes three bytes: a type, the mode and the val, in that order.
    void (*drive)(const uint8_t*);
    bool battery_alarm;
    int (*pin_command)(int, int);
    void (*end)();
};

TEST(ModelRegistry, MapsIndexAndCodeToTheModelsFunctions)
{
    // Only 0202 has a pin command and an end function, only 0201 has no drive function, and the
    // battery alarm is on for 0101 and 0201. A new model needs a row here.
    const RegistryRow rows[] = {
        {1, "0101", 101, car_Init_0101, car_exit_0101, speed_change, true, nullptr, nullptr},
        {2, "0102", 102, car_Init_0102, car_exit_0102, car0102_speed_change, false, nullptr, nullptr},
        {3, "0201", 201, tank_Init_0201, tank_exit_0201, nullptr, true, nullptr, nullptr},
        {4, "0202", 202, tank_Init_0202, tank_exit_0202, tank0202_change, false, tank_shot_back_stop,
         tank_shot_back_stop_task_end},
        {5, "0301", 301, ship_Init_0301, ship_exit_0301, ship_speed_change, false, nullptr, nullptr},
        {6, "0401", 401, ptr_Init_0401, ptz_exit_0401, PTZ_pwm_change, false, nullptr, nullptr},
    };
    for (const RegistryRow& r : rows) {
        SCOPED_TRACE(r.key);
        const ModelProfile* by_index = model_by_index(r.index);
        // Ends the test at a missing entry, because the lines below read through the pointer.
        ASSERT_NE(by_index, nullptr);
        // Pointers are compared, not contents: the lookups by index, code and key must lead to the
        // same profile object.
        EXPECT_EQ(model_by_code(r.code), by_index);
        EXPECT_STREQ(by_index->key, r.key);
        EXPECT_EQ(by_index->index, r.index);
        EXPECT_EQ(by_index->code, r.code);
        EXPECT_EQ(by_index->setup, r.setup);
        EXPECT_EQ(by_index->stop, r.stop);
        EXPECT_EQ(by_index->drive, r.drive);
        EXPECT_EQ(by_index->battery_alarm, r.battery_alarm);
        EXPECT_EQ(by_index->pin_command, r.pin_command);
        EXPECT_EQ(by_index->end, r.end);
        EXPECT_EQ(model_by_key(r.key), by_index);
    }
    EXPECT_EQ(model_by_key("0999"), nullptr);
    // Indexes count from 1, so 0 and one past the size are the nearest wrong ones.
    for (int index : {0, -1, static_cast<int>(all_models().size()) + 1})
        EXPECT_EQ(model_by_index(index), nullptr) << index;
    // Code 0 is what the model code holds before a set-up, so looking it up then must find no
    // profile.
    for (int code : {0, 100, 203, 402})
        EXPECT_EQ(model_by_code(static_cast<uint16_t>(code)), nullptr) << code;
}

// ---- pin_value / pwm_value ----------------------------------------------------------

TEST_F(BoardTest, PinValueDrivesListedPlainOutputsOnlyAndLogsEachWrite)
{
    open_log();
    car_Init_0101();
    // Marked after the set-up, so its own writes to pin 26 are not counted below.
    const size_t m = mark();
    pin_value(26, 1);
    pin_value(26, 2);  // neither level
    pin_value(21, 1);  // PWM channel, not a plain output here
    pin_value(0, 1);  // in no profile
    pin_value(26, 0);
    pwm_value(26, 1);  // not a soft-PWM pin of this model
    // Of the six calls two reach the board, and those same two are logged: a refused call leaves
    // neither a write nor a log line.
    EXPECT_EQ(calls_since(m), (Calls{"digitalWrite(26,1)", "digitalWrite(26,0)"}));
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"pin:26,1", "pin:26,0"}));
}

TEST_F(BoardTest, PinOperationsRefuseEveryPinBeforeAnySetup)
{
    // With no set-up done, no pin has a role, so even pins that models use later are refused.
    for (int p : {0, 2, 5, 21, 26, 27}) {
        pin_value(p, 1);
        pwm_value(p, 1);
    }
    // The bulk resets go the same way: nothing has been set up, so there is nothing to write.
    pin_all_default();
    pwm_all_default();
    EXPECT_EQ(calls_since(0), Calls{});
}

TEST_F(BoardTest, Tank0201DrivesPins2And21AsPlainOutputsUntilTheNextStop)
{
    tank_Init_0201();
    // The same call is refused on car 0101, where 21 is a PWM channel. What counts is the role the
    // current model's set-up gave the pin, not the pin number.
    pin_value(21, 1);
    EXPECT_EQ(sim::pin(21).level, 1);
    tank_exit_0201();
    EXPECT_EQ(sim::pin(21).level, 0);
}

TEST_F(BoardTest, PwmValueSwitchesTheShotOutputAndLogsTheDutyBothWays)
{
    open_log();
    tank_Init_0202();
    const size_t m = mark();
    pin_value(27, 1);  // soft PWM, not a plain output
    pwm_value(27, 1);
    pwm_value(27, 2);
    pwm_value(27, 0);
    // Value 1 writes the duty 70 and value 0 writes 0; value 2 does nothing. The log line names
    // the duty of the shot output, not the value written, so switching off also logs 70.
    EXPECT_EQ(calls_since(m), (Calls{"softPwmWrite(27,70)", "softPwmWrite(27,0)"}));
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"pin:27,70", "pin:27,70"}));
}

TEST_F(BoardTest, PwmValueTruncatesTheDuty)
{
    // The duty is the speed times 100, cut to a whole number. In binary floating point 0.29 × 100
    // comes out just under 29 and gives 28, and 0.58 × 100 just under 58 and gives 57. Rounding
    // instead of cutting would change both rows.
    const struct {
        double speed;
        int duty;
    } cases[] = {{0.29, 28}, {0.58, 57}, {1.0, 100}, {0.7, 70}, {0.0, 0}};
    ptr_Init_0401();
    for (const auto& c : cases) {
        // The speed is read at each pwm_value call, so one set-up serves the whole table.
        shot_speed_value = c.speed;
        pwm_value(27, 1);
        EXPECT_EQ(sim::pin(27).soft_value, c.duty) << c.speed;
    }
}

// ---- stop functions ------------------------------------------------------------------

struct StopCase {
    const char* name;
    void (*setup)();
    void (*stop)();
    Calls calls;  // one run of the stop function
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

std::vector<StopCase> stop_cases()
{
    // The twelve plain outputs that both cars and the ship share, in ascending order, as their
    // stops lower them.
    const Calls low12 = {"digitalWrite(5,0)",  "digitalWrite(6,0)",  "digitalWrite(7,0)",  "digitalWrite(10,0)",
                         "digitalWrite(16,0)", "digitalWrite(20,0)", "digitalWrite(22,0)", "digitalWrite(23,0)",
                         "digitalWrite(24,0)", "digitalWrite(25,0)", "digitalWrite(26,0)", "digitalWrite(27,0)"};
    // The order differs by model. The cars and the ship write their PWM channels before the pins,
    // tank0202 after them. Some pins are lowered twice: 2 and 21 on tank0201, and 5, 7, 24 and 26
    // on the ship, first by themselves and then with the full list. ptz0401 has no pwmWrite, since
    // its head keeps its position. The resting duty on 21 is 75 for car0101 but 0 for car0102.
    return {
        {"car0101", car_Init_0101, car_exit_0101, Calls{"pwmWrite(21,75)", "pwmWrite(2,75)"} + low12},
        {"car0102", car_Init_0102, car_exit_0102, Calls{"pwmWrite(21,0)", "pwmWrite(2,75)"} + low12},
        {"tank0201", tank_Init_0201, tank_exit_0201,
         Calls{"digitalWrite(2,0)", "digitalWrite(5,0)", "digitalWrite(6,0)", "digitalWrite(7,0)", "digitalWrite(10,0)",
               "digitalWrite(16,0)", "digitalWrite(20,0)", "digitalWrite(21,0)", "digitalWrite(22,0)",
               "digitalWrite(23,0)", "digitalWrite(24,0)", "digitalWrite(25,0)", "digitalWrite(26,0)",
               "digitalWrite(27,0)", "digitalWrite(2,0)", "digitalWrite(21,0)"}},
        {"tank0202", tank_Init_0202, tank_exit_0202,
         Calls{"digitalWrite(5,0)", "digitalWrite(6,0)", "digitalWrite(7,0)", "digitalWrite(16,0)",
               "digitalWrite(20,0)", "digitalWrite(22,0)", "digitalWrite(23,0)", "digitalWrite(24,0)",
               "digitalWrite(26,0)", "softPwmWrite(27,0)", "pwmWrite(21,75)", "pwmWrite(2,75)"}},
        {"ship0301", ship_Init_0301, ship_exit_0301,
         Calls{"pwmWrite(21,0)", "pwmWrite(2,0)", "digitalWrite(5,0)", "digitalWrite(7,0)", "digitalWrite(24,0)",
               "digitalWrite(26,0)"} +
             low12},
        {"ptz0401", ptr_Init_0401, ptz_exit_0401,
         Calls{"softPwmWrite(27,0)", "digitalWrite(5,0)", "digitalWrite(6,0)", "digitalWrite(7,0)",
               "digitalWrite(10,0)", "digitalWrite(16,0)", "digitalWrite(20,0)", "digitalWrite(22,0)",
               "digitalWrite(23,0)", "digitalWrite(24,0)", "digitalWrite(25,0)", "digitalWrite(26,0)"}},
    };
}

class StopTest : public BoardTest, public ::testing::WithParamInterface<StopCase> {
protected:
    // A copy of pins 0 to 40, taken so that the index in the vector is the pin number.
    std::vector<sim::PinState> board() const
    {
        std::vector<sim::PinState> pins;
        for (int p = 0; p <= 40; ++p)
            pins.push_back(sim::pin(p));
        return pins;
    }
};

// Compares field by field and stops at the first pin that differs, naming it. The loop runs over a
// and indexes b alike, so b must be at least as long; two results of board() are.
bool same(const std::vector<sim::PinState>& a, const std::vector<sim::PinState>& b)
{
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].mode != b[i].mode || a[i].level != b[i].level || a[i].pwm_value != b[i].pwm_value ||
            a[i].pwm_clock != b[i].pwm_clock || a[i].pwm_range != b[i].pwm_range ||
            a[i].soft_range != b[i].soft_range || a[i].soft_value != b[i].soft_value) {
            ADD_FAILURE() << "pin " << i << " differs";
            return false;
        }
    }
    return true;
}

TEST_P(StopTest, BringsEveryOutputToRestTheSameWayEachRun)
{
    const StopCase& c = GetParam();
    c.setup();
    // Outputs raised by pin commands and the alarm, the shot output on, a drive value.
    for (int p : {16, 20, 22, 26, 2, 21})
        pin_value(p, 1);
    // The same disturbance is used for all models. Where a pin does not have the role, as 27 on
    // the cars or 2 and 21 outside tank0201, the call is refused and changes nothing.
    pwm_value(27, 1);
    pwmWrite(21, 90);

    size_t m = mark();
    c.stop();
    EXPECT_EQ(calls_since(m), c.calls);
    // Kept for comparison with the board after the second run. A value the stop leaves alone, like
    // the 90 on channel 21 of ptz0401, is the same in both and does not fail.
    const auto first = board();
    for (int p : {16, 20, 22, 26})
        EXPECT_EQ(sim::pin(p).level, 0) << p;

    // The outputs are already at rest, yet the full list of writes is expected again: a stop must
    // not skip a pin because it believes it is low.
    m = mark();
    c.stop();
    EXPECT_EQ(calls_since(m), c.calls);
    EXPECT_TRUE(same(first, board()));
}

INSTANTIATE_TEST_SUITE_P(Models, StopTest, ::testing::ValuesIn(stop_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardTest, PanTiltStopLeavesTheHeadWhereItIs)
{
    ptr_Init_0401();
    ::testing::internal::CaptureStdout();  // the steps print their duties
    // Set-up leaves both channels at 59 and one step on each axis makes them 60. A stop that
    // centred the head again would show 59 below.
    PTZ_pwm_right();
    PTZ_pwm_up();
    ::testing::internal::GetCapturedStdout();
    ptz_exit_0401();
    EXPECT_EQ(sim::pin(2).pwm_value, 60);
    EXPECT_EQ(sim::pin(21).pwm_value, 60);
}

}  // namespace
