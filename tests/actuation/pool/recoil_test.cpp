// The tank's recoil stop on its one-worker pool, and the end-of-process clean-up.
#include <gtest/gtest.h>

#include "actuation/device_exit.h"
#include "actuation/gpio_common.h"
#include "actuation/gpio_pwm_tank0202.h"
#include "actuation/tank.h"
#include "common/delay.h"
#include "platform/sim.h"
#include "support/control_api.h"
#include "support/part_test.h"

namespace {

// The tank set up on a blank board without a trace; no log.
class RecoilTest : public PartTest {
protected:
    RecoilTest() : PartTest(Start{.log = false, .board = false}) {}
    void SetUp() override
    {
        PartTest::SetUp();
        sim::reset();
        tank_Init_0202();
    }
    void TearDown() override
    {
        tank_shot_back_stop_task_end();
        PartTest::TearDown();
    }
};

TEST_F(RecoilTest, FirstShotCreatesTheOneWorkerPoolOnceAndRestartsTheCounter)
{
    device_delay_count = 10000;
    EXPECT_EQ(tank_shot_back_stop(27, 1), 0);
    thread_pool_t* pool = pool_tank;
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->min_threads, 1);
    EXPECT_EQ(pool->max_threads, 1);
    EXPECT_EQ(shot_count, 1);
    EXPECT_LE(device_delay_count.load(), 0);

    device_delay_count = 3000;
    tank_shot_back_stop(27, 1);
    EXPECT_EQ(pool_tank, pool);  // no second pool
    EXPECT_EQ(device_delay_count.load(), 0);

    tank_shot_back_stop(27, 0);
    EXPECT_EQ(sim::pin(2).pwm_value, 75);
}

TEST_F(RecoilTest, TaskEndDrainsAndForgetsThePool)
{
    device_delay_count = 10000;
    tank_shot_back_stop(27, 1);
    ASSERT_NE(pool_tank, nullptr);
    tank_shot_back_stop_task_end();  // joins the worker after the queued task ran
    EXPECT_EQ(pool_tank, nullptr);
    // The task read the counter either before the reset (neutral) or just after it.
    const int v = sim::pin(2).pwm_value;
    EXPECT_TRUE(v == -1 || v == 75 || v == 68) << v;
    tank_shot_back_stop_task_end();
}

TEST_F(RecoilTest, DeviceExitEndCleansUpOnlyForTheTank)
{
    tank_shot_back_stop(27, 1);
    ASSERT_NE(pool_tank, nullptr);
    control_api::set_model_code(101);
    Device_exit_end();
    EXPECT_NE(pool_tank, nullptr);
    control_api::set_model_code(202);
    Device_exit_end();
    EXPECT_EQ(pool_tank, nullptr);
    Device_exit_end();
}

}  // namespace
