#include "actuation/gpio_pwm_tank0202.h"

#include "actuation/control.h"
#include "actuation/gpio_common.h"
#include "common/delay.h"
#include "common/log.h"
#include "platform/gpio.h"

int32_t modecount;
thread_pool_t* pool_tank;
int32_t shot_count;

namespace {

constexpr int kLeftPin = 21;
constexpr int kRightPin = 2;

// 75 is neutral; above drives the track forward, below backward.
constexpr Band kForward[] = {
    {49, 75},  {55, 78},  {60, 79},  {65, 80},  {70, 81},  {75, 82},  {90, 83},  {100, 84}, {110, 85},
    {120, 86}, {130, 87}, {140, 88}, {150, 89}, {160, 90}, {170, 91}, {180, 92}, {190, 93}, {200, 94},
};
// Mirror of kForward about neutral: the two steps of a band add up to 150, such as 78 and 72.
constexpr Band kLeftBack[] = {
    {49, 75},  {55, 72},  {60, 71},  {65, 70},  {70, 69},  {75, 68},  {90, 67},  {100, 66}, {110, 65},
    {120, 64}, {130, 63}, {140, 62}, {150, 61}, {160, 60}, {170, 59}, {180, 58}, {190, 57}, {200, 56},
};
// The right track's backward steps are its own, down to 55.
constexpr Band kRightBack[] = {
    {49, 75},  {55, 71},  {60, 70},  {65, 70},  {70, 70},  {75, 69},  {90, 68},  {100, 68}, {110, 66},
    {120, 65}, {130, 64}, {140, 62}, {150, 60}, {160, 59}, {170, 58}, {180, 57}, {190, 56}, {200, 55},
};

// The left track's val is raised by this much.
constexpr int kLeftTrackOffset = 25;

}  // namespace

int tank0202_middle()
{
    // At 20 us per step, 75 is a 1.5 ms pulse.
    pwmWrite(kLeftPin, 75);
    pwmWrite(kRightPin, 75);
    return 0;
}

void mode_lift_flont(uint8_t v) { pwm_write_band(kLeftPin, kForward, v); }
void mode_lift_back(uint8_t v) { pwm_write_band(kLeftPin, kLeftBack, v); }
void mode_right_flont(uint8_t v) { pwm_write_band(kRightPin, kForward, v); }
void mode_right_back(uint8_t v) { pwm_write_band(kRightPin, kRightBack, v); }

void tank0202_change(const uint8_t* triple)
{
    const uint8_t m = triple[1];
    const uint8_t v = triple[2];
    if (m == 1) {
        mode_right_flont(v);
        modecount = 0;
    } else if (m == 2) {
        mode_right_back(v);
        modecount = 1;
    }
    // A val of 0 rests the right track, so mode 2 with 0 also gives the left track its normal
    // sense back.
    if ((m == 1 || m == 2) && v == 0)
        modecount = 0;

    // The left track gets the value raised by 25, wrapping in a byte; its sense swaps
    // while the right track was last driven backward.
    const auto w = static_cast<uint8_t>(v + kLeftTrackOffset);
    // After mode 2 with val 100, mode 3 with val 75 looks up 100 in kForward and writes 84; with
    // modecount 0 it would write 66 from kLeftBack.
    if (m == 3) {
        if (modecount == 0)
            mode_lift_back(w);
        else if (modecount == 1)
            mode_lift_flont(w);
    } else if (m == 4) {
        if (modecount == 0)
            mode_lift_flont(w);
        else if (modecount == 1)
            mode_lift_back(w);
    }
}

ValRange tank0202_val_range(int mode)
{
    switch (mode) {
    case 1: return band_moving_range(kForward);
    case 2: return band_moving_range(kRightBack);
    case 3:
    case 4: {
        const ValRange left = range_both(band_moving_range(kForward), band_moving_range(kLeftBack));
        // Back from table vals to command vals: a range of 50 to 200 becomes 25 to 175.
        return {left.lo - kLeftTrackOffset, left.hi - kLeftTrackOffset};
    }
    }
    return {};
}

int tank_shot_back_stop(int pin, int val)
{
    if (pin != 27) {
        my_zlog_debug("非27引脚\n");
        return 1;
    }
    if (val == 0) {
        mode_right_back(0);
        shot_count = 1;
        return 0;
    }
    if (shot_count == 0) {
        pool_tank = thread_pool_init(1, 1);
        // A local is enough: the pool copies the int when the task is added and frees the copy
        // after the task has run.
        int argument = 1;
        thread_pool_add_task(pool_tank, tank_shot_back_stop_task_function, &argument);
        shot_count = 1;
    }
    if (shot_count == 1)
        device_delay_count = 0;
    return 0;
}

namespace {

// 20 to 40 ms after the shot the right track backs off; later it is put to neutral.
void recoil_write()
{
    const int32_t elapsed_ms = device_delay_count;
    if (elapsed_ms >= 20 && elapsed_ms <= 40) {
        mode_right_back(80);
    } else if (elapsed_ms > 40) {
        mode_right_back(0);
    }
}

}  // namespace

// On the pool's worker, outside any command: its write goes through the control unit.
void tank_shot_back_stop_task_function(void* /*argument*/) { control::shot(recoil_write); }

void tank_shot_back_stop_task_end()
{
    // Waits for the worker to finish the tasks already queued; a null pool is accepted, so this
    // may run when no pool was built.
    thread_pool_destroy(pool_tank);
    // A second clean-up must not free the pool again.
    pool_tank = nullptr;
}
