#include "actuation/models.h"

#include <cstdlib>
#include <cstring>

#include "actuation/car.h"
#include "actuation/control.h"
#include "actuation/device_exit.h"
#include "actuation/gpio_pwm_car0102.h"
#include "actuation/gpio_pwm_carship.h"
#include "actuation/gpio_pwm_ptz.h"
#include "actuation/gpio_pwm_tank0202.h"
#include "actuation/pao.h"
#include "actuation/ship.h"
#include "actuation/tank.h"
#include "actuation/world_models.h"

namespace {

using K = OutputKind;
constexpr int kForwardMode = 1;
constexpr int kLeftMode = 3;
// The duty tables of the cars, the tank and the boat are written for this range; changing it would
// alter the pulse length of each entry.
constexpr unsigned kDriveRange = 1000;  // 20 µs steps of a 20 ms period
// calculate_duty_cycle multiplies by the same 1024, so the two must change together: with another
// range, 59 counts would no longer be a pulse for 90 degrees.
constexpr unsigned kServoRange = 1024;

// Pins 16, 20 and 22 (the battery alarm's) are plain outputs of every model.
// clang-format off
constexpr ModelProfile kModels[] = {
    {.key = "0101", .index = 1, .code = 101, .name = "car 0101",
     .outputs = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, .soft_pwm = {}, .pwm_range = kDriveRange,
     .start = middle_pwm, .setup = car_Init_0101, .stop = car_exit_0101, .drive = speed_change,
     .val_range = car_val_range, .battery_alarm = true,
     .drive_rest_mode = kForwardMode, .turn_rest_mode = kLeftMode,
     .meanings = {{K::Pulse, "throttle", 21}, {K::Steering, "steering", 2}}},
    {.key = "0102", .index = 2, .code = 102, .name = "car 0102",
     .outputs = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, .soft_pwm = {}, .pwm_range = kDriveRange,
     .start = car0102_speed_stop, .setup = car_Init_0102, .stop = car_exit_0102, .drive = car0102_speed_change,
     .val_range = car0102_val_range,
     .drive_rest_mode = kForwardMode, .turn_rest_mode = kLeftMode,
     .meanings = {{K::DirectedDuty, "throttle", 21, 26}, {K::Steering, "steering", 2}}},
    // No PWM on this model: pins 2 and 21 are plain outputs.
    {.key = "0201", .index = 3, .code = 201, .name = "tank 0201",
     .outputs = {2, 5, 6, 7, 10, 16, 20, 21, 22, 23, 24, 25, 26, 27}, .soft_pwm = {}, .pwm_range = 0,
     .start = nullptr, .setup = tank_Init_0201, .stop = tank_exit_0201, .drive = nullptr,
     .val_range = nullptr, .battery_alarm = true,
     .meanings = {{K::Text, "tank 0201: no drive channels; pins 2 and 21 are plain outputs"}}},
    // The tracks get their first pulse from the first command or the watchdog's stop.
    {.key = "0202", .index = 4, .code = 202, .name = "tank 0202",
     .outputs = {5, 6, 7, 16, 20, 22, 23, 24, 26}, .soft_pwm = {27}, .pwm_range = kDriveRange,
     .start = nullptr, .setup = tank_Init_0202, .stop = tank_exit_0202, .drive = tank0202_change,
     .val_range = tank0202_val_range, .pin_command = tank_shot_back_stop, .end = tank_shot_back_stop_task_end,
     .drive_keys = "right track", .turn_keys = "left track",
     .drive_rest_mode = kForwardMode, .turn_rest_mode = kLeftMode,
     .meanings = {{K::PulseForwardUp, "left track", 21}, {K::PulseForwardUp, "right trk", 2},
                  {K::SoftPwm, "shot", 27}}},
    // No duty yet: the first manoeuvre or the watchdog's stop writes both channels. The
    // turn keys only latch a turn, which a val of 0 clears.
    {.key = "0301", .index = 5, .code = 301, .name = "boat 0301",
     .outputs = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, .soft_pwm = {}, .pwm_range = kDriveRange,
     .start = nullptr, .setup = ship_Init_0301, .stop = ship_exit_0301, .drive = ship_speed_change,
     .val_range = ship_val_range, .turn_keys = "turn",
     .drive_rest_mode = kForwardMode, .turn_rest_mode = kForwardMode,
     .meanings = {{K::Motor, "motor A", 5, 7}, {K::Motor, "motor B", 24, 26}, {K::DutyPair, "duty", 21, 2}}},
    // The head holds its angles: no command brings it to rest.
    {.key = "0401", .index = 6, .code = 401, .name = "pan-tilt head 0401",
     .outputs = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26}, .soft_pwm = {27}, .pwm_range = kServoRange,
     .start = PTZ_pwm_init, .setup = ptr_Init_0401, .stop = ptz_exit_0401, .drive = PTZ_pwm_change,
     .val_range = ptz_val_range, .drive_keys = "tilt", .turn_keys = "pan", .turn_swapped = true,
     .meanings = {{K::Servo270, "pan", 2, -1, "(30-150, less is left)"},
                  {K::Servo270, "tilt", 21, -1, "(70-110, more is up)"}}},
};
// clang-format on

}  // namespace

// Reached only by a list built at run time; the abort comes before the constructor copies a pin,
// so pins_ is not overrun.
void PinList::too_many_pins() { std::abort(); }

std::span<const ModelProfile> all_models() { return kModels; }

// Compares the index field and not the array position: the first row has index 1, so 0 gives
// nullptr.
const ModelProfile* model_by_index(int index)
{
    for (const ModelProfile& m : kModels) {
        if (m.index == index)
            return &m;
    }
    return nullptr;
}

const ModelProfile* model_by_code(uint16_t code)
{
    for (const ModelProfile& m : kModels) {
        if (m.code == code)
            return &m;
    }
    return nullptr;
}

// Compares the whole text, so key must be a non-null, terminated string holding just the four
// characters, not a longer device ID.
const ModelProfile* model_by_key(const char* key)
{
    for (const ModelProfile& m : kModels) {
        if (std::strcmp(m.key, key) == 0)
            return &m;
    }
    return nullptr;
}

void set_up_model(const char* key)
{
    const ModelProfile* m = model_by_key(key);
    if (!m)
        std::abort();  // a set-up function names its own row
    sim::world_set_model(world_model(*m));  // on the sim board with its world on: sees the set-up
    control::set_up(*m);
}

void set_up_outputs(const ModelProfile& m)
{
    init_gpioWPi(m.outputs.terminated());
    if (!m.soft_pwm.empty())
        init_gpioPwm(m.soft_pwm.terminated());
    if (m.pwm_range)
        pwm_init_range(m.pwm_range);
    if (m.start)
        m.start();
}

bool drive_has_row(const ModelProfile& m, int mode, int val)
{
    if (!m.drive || !m.val_range)
        return true;
    const ValRange r = m.val_range(mode);
    return r.lo <= r.hi && val <= r.hi;
}

bool drive_writes(const ModelProfile& m, int pin)
{
    if (!m.drive)
        return false;
    for (const OutputMeaning& o : m.meanings) {
        if (o.kind == OutputKind::None)
            break;
        // The shot's soft PWM and a line of text are no drive output.
        if (o.kind == OutputKind::Text || o.kind == OutputKind::SoftPwm)
            continue;
        if (o.pin == pin || o.pin2 == pin)
            return true;
    }
    return false;
}
