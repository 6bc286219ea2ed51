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

INSTANTIATE_TEST_SUITE_P(Writers, AfterTheSafeStop,
                         ::testing::Values(LateWriter{"DriveCommand", "0101", drive},
                                           LateWriter{"PinCommand", "0101", pin_high},
                                           LateWriter{"ShotCommand", "0202", shot_command},
                                           LateWriter{"Watchdog", "0101", watchdog},
                                           LateWriter{"RecoilTask", "0202", recoil_task},
                                           LateWriter{"BatteryAlarm", "0201", battery_alarm},
                                           LateWriter{"SecondStop", "0102", second_stop},
                                           LateWriter{"SetUp", "0301", set_up_again}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stop itself: every output of the model to rest, once.
TEST_F(BoardTest, StopForGoodRunsTheModelsStopOnce)
{
    car_Init_0102();
    const uint8_t forward[3] = {0, 1, 120};
    control::command(forward);
    const size_t m = mark();
    control::stop_for_good();
    EXPECT_EQ(calls_since(m),
              (std::vector<std::string>{"pwmWrite(21,0)", "pwmWrite(2,75)", "digitalWrite(5,0)", "digitalWrite(6,0)",
                                        "digitalWrite(7,0)", "digitalWrite(10,0)", "digitalWrite(16,0)",
                                        "digitalWrite(20,0)", "digitalWrite(22,0)", "digitalWrite(23,0)",
                                        "digitalWrite(24,0)", "digitalWrite(25,0)", "digitalWrite(26,0)",
                                        "digitalWrite(27,0)"}));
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

}  // namespace
