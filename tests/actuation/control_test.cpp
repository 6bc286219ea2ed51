// The control unit: after stop_for_good no writer writes an output again, whoever it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actuation/car.h"
#include "actuation/control.h"
#include "actuation/gpio_pwm_tank0202.h"
#include "board_fixture.h"
#include "cloud/request.h"
#include "common/delay.h"
#include "sensors/warm.h"
#include "support/control_api.h"

namespace {

struct LateWriter {
    const char* name;
    const char* model;  // key
    void (*write)();  // what it tries once the outputs are stopped for good
};

void PrintTo(const LateWriter& w, std::ostream* os) { *os << w.name; }

void drive()
{
    const uint8_t triple[3] = {0, 1, 150};
    control::command(triple);
}
void pin_high() { control::pin(26, 1); }
void shot_command() { control::pin(27, 1); }
void watchdog()
{
    control_api::set_ticks(0);
    for (int i = 0; i < 6; ++i)
        control::tick();
}
// The recoil task as its pool worker runs it, 30 ms after the shot.
void recoil_task()
{
    device_delay_count = 30;
    tank_shot_back_stop_task_function(nullptr);
}
void battery_alarm()
{
    control_api::set_ticks(6);
    warn_voltage_value = 11.0;
    err_voltage_value = 10.5;
    alarm_control(10.0f);
}
void second_stop() { control::stop_for_good(); }
void set_up_again() { control::set_up(*model_by_key("0101")); }

class AfterTheSafeStop : public BoardTest, public ::testing::WithParamInterface<LateWriter> {};

TEST_P(AfterTheSafeStop, NothingIsWritten)
{
    const LateWriter& w = GetParam();
    model_by_key(w.model)->setup();
    control::stop_for_good();
    EXPECT_TRUE(control_api::stopped());
    const size_t m = mark();
    w.write();
    EXPECT_EQ(calls_since(m), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Writers, AfterTheSafeStop,
    ::testing::Values(LateWriter{"DriveCommand", "0101", drive}, LateWriter{"PinCommand", "0101", pin_high},
                      LateWriter{"ShotCommand", "0202", shot_command}, LateWriter{"Watchdog", "0101", watchdog},
                      LateWriter{"RecoilTask", "0202", recoil_task}, LateWriter{"BatteryAlarm", "0201", battery_alarm},
                      LateWriter{"SecondStop", "0102", second_stop}, LateWriter{"SetUp", "0301", set_up_again}),
    [](const auto& info) { return std::string(info.param.name); });

// The stop itself: every output of the model to rest, once.
TEST_F(BoardTest, StopForGoodRunsTheModelsStopOnce)
{
    car_Init_0102();
    const uint8_t forward[3] = {0, 1, 120};
    control::command(forward);
    const size_t m = mark();
    control::stop_for_good();
    EXPECT_EQ(calls_since(m), (std::vector<std::string>{
                                  "pwmWrite(21,0)", "pwmWrite(2,75)", "digitalWrite(5,0)", "digitalWrite(6,0)",
                                  "digitalWrite(7,0)", "digitalWrite(10,0)", "digitalWrite(16,0)", "digitalWrite(20,0)",
                                  "digitalWrite(22,0)", "digitalWrite(23,0)", "digitalWrite(24,0)",
                                  "digitalWrite(25,0)", "digitalWrite(26,0)", "digitalWrite(27,0)"}));
}

// Idle is more than four ticks: the alarm's condition, the same count the watchdog stops at.
TEST_F(BoardTest, IdleFromTheFifthTickAfterACommand)
{
    car_Init_0101();
    const uint8_t forward[3] = {0, 1, 100};
    control::command(forward);
    for (int tick = 1; tick <= 6; ++tick) {
        control::tick();
        EXPECT_EQ(control::idle(), tick >= 5) << "tick " << tick;
    }
    control::command(forward);
    EXPECT_FALSE(control::idle());
}

// A pin command on an output the model's drive writes is refused: nothing written, the
// watchdog not fed, one warning naming the pin. Lamps, buzzer, the shot and free pins
// work as before, and so does every pin of the tank 0201, which has no drive.
struct PinCase {
    const char* name;
    const char* model;
    uint8_t pin;
    std::vector<std::string> writes;  // empty: refused
};

void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

class PinCommand : public BoardTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinCommand, RefusedOnlyOnADriveOutput)
{
    const PinCase& c = GetParam();
    open_log();
    const ModelProfile* model = model_by_key(c.model);
    model->setup();
    control_api::set_ticks(6);
    const size_t m = mark();
    const bool taken = control::pin(c.pin, 1);
    EXPECT_EQ(calls_since(m), c.writes);
    const std::string warning = "Refused pin command on pin " + std::to_string(c.pin) + ": " + model->name +
                                "'s drive writes it (nothing written, the watchdog not fed)";
    const bool refused = c.writes.empty();
    EXPECT_EQ(taken, !refused);
    EXPECT_EQ(control_api::ticks(), refused ? 6 : 0);
    EXPECT_EQ(root.logged(warning), refused) << warning;
}

INSTANTIATE_TEST_SUITE_P(Pins, PinCommand,
                         ::testing::Values(PinCase{"Car0102Direction26", "0102", 26, {}},
                                           PinCase{"Car0102Lamp16", "0102", 16, {"digitalWrite(16,1)"}},
                                           PinCase{"Car0102Free23", "0102", 23, {"digitalWrite(23,1)"}},
                                           PinCase{"Car0101Throttle21", "0101", 21, {}},
                                           PinCase{"Car0101Pin26", "0101", 26, {"digitalWrite(26,1)"}},
                                           PinCase{"BoatMotorA5", "0301", 5, {}}, PinCase{"BoatMotorA7", "0301", 7, {}},
                                           PinCase{"BoatMotorB24", "0301", 24, {}},
                                           PinCase{"BoatMotorB26", "0301", 26, {}},
                                           PinCase{"BoatBuzzer22", "0301", 22, {"digitalWrite(22,1)"}},
                                           PinCase{"BoatFree6", "0301", 6, {"digitalWrite(6,1)"}},
                                           PinCase{"Tank0202Shot27", "0202", 27, {"softPwmWrite(27,70)"}},
                                           PinCase{"Tank0202Lamp20", "0202", 20, {"digitalWrite(20,1)"}},
                                           PinCase{"Tank0201Pin21", "0201", 21, {"digitalWrite(21,1)"}},
                                           PinCase{"Tank0201Pin2", "0201", 2, {"digitalWrite(2,1)"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A val that no row of its mode's table takes is no command: nothing written, the watchdog
// not fed, one warning with mode and val. So a stream of them ends in the watchdog's rest.
struct ValCase {
    const char* name;
    const char* model;
    uint8_t mode;
    uint8_t val;
    bool taken;
};

void PrintTo(const ValCase& c, std::ostream* os) { *os << c.name; }

class OutOfTable : public BoardTest, public ::testing::WithParamInterface<ValCase> {};

TEST_P(OutOfTable, IsNoCommand)
{
    const ValCase& c = GetParam();
    open_log();
    const ModelProfile* model = model_by_key(c.model);
    model->setup();
    const uint8_t strongest[3] = {0, 1, 200};
    control::command(strongest);  // running, so that a stray write would show
    control_api::set_ticks(3);
    const size_t m = mark();
    const uint8_t triple[3] = {0, c.mode, c.val};
    EXPECT_EQ(control::command(triple), c.taken);
    const std::string warning = "Refused drive command mode " + std::to_string(c.mode) + " val " +
                                std::to_string(c.val) + ": no row of " + model->name + "'s table drives it";
    EXPECT_EQ(root.logged(warning), !c.taken) << warning;
    EXPECT_EQ(control_api::ticks(), c.taken ? 0 : 3);
    if (!c.taken) {
        EXPECT_EQ(calls_since(m), std::vector<std::string>{});
        control::tick();
        control::tick();
        EXPECT_TRUE(control::idle()) << "the refused command kept the watchdog from its stop";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Vals, OutOfTable,
    ::testing::Values(
        ValCase{"Car0101Forward200", "0101", 1, 200, true}, ValCase{"Car0101Forward201", "0101", 1, 201, false},
        ValCase{"Car0101Left121", "0101", 3, 121, false}, ValCase{"Car0101Mode5", "0101", 5, 100, false},
        ValCase{"Car0102Forward230", "0102", 1, 230, false}, ValCase{"Car0102Reverse201", "0102", 2, 201, false},
        ValCase{"Car0102Reverse200", "0102", 2, 200, true}, ValCase{"BoatBack255", "0301", 2, 255, false},
        ValCase{"BoatTurn255Latches", "0301", 3, 255, true}, ValCase{"Tank0202Right201", "0202", 1, 201, false},
        ValCase{"Tank0202Left175", "0202", 3, 175, true}, ValCase{"Tank0202Left176", "0202", 3, 176, false},
        ValCase{"PanTilt255", "0401", 1, 255, true}, ValCase{"Tank0201AnyVal", "0201", 1, 255, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
