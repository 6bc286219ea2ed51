// One record per model: everything known of a model is its row in kModels (models.cpp).
// Model selection (the key table of identity/judg.cpp is filled from here), the set-up
// and stop, the watchdog, the safe stop, the command handler, the telemetry's alarm,
// `rcnode --list-models` (and through it scripts/sim.sh), the fuzz target and the
// console all read the record; none of them names a model.
//
// Adding a model takes two steps:
//  1. its drive file in actuation/ (a .cpp with its .h; the build picks it up): the set-up
//     function, one line `set_up_model("<key>")`; the stop function (every output at rest,
//     the same state however often it runs); if it takes drive commands, its drive
//     function and val range. A model may reuse another's stop and drive functions.
//  2. its row at the end of kModels, with its header included there: key, the next
//     index, code, name, pin lists, PWM range, start state, functions, and what it needs
//     of the fields that default to "none" (alarm, pin command, end, the console's keys,
//     what each output means: a new kind of output is drawn by the console's board_view).
// No other code lists the models or tests a model code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "actuation/gpio_common.h"

// A pin list as init_gpioWPi and init_gpioPwm take it: the pins, then -1.
class PinList {
public:
    static constexpr size_t kMax = 40;  // the size of gpioWPi
    constexpr PinList() = default;
    constexpr PinList(std::initializer_list<int32_t> pins)
    {
        if (pins.size() > kMax)
            too_many_pins();  // not a constant expression: a long row fails to compile
        for (int32_t p : pins)
            pins_[count_++] = p;
        pins_[count_] = -1;
    }
    const int32_t* terminated() const { return pins_; }
    std::span<const int32_t> pins() const { return {pins_, count_}; }
    bool empty() const { return count_ == 0; }

private:
    static void too_many_pins();
    int32_t pins_[kMax + 1] = {-1};
    size_t count_ = 0;
};

// What an output is, for people watching the board (the console draws each kind).
enum class OutputKind : uint8_t {
    None,  // the end of the list
    Text,  // name is the whole line
    Pulse,  // servo pulse of 1000 steps per 20 ms on pin, 75 at rest, less is forward
    PulseForwardUp,  // the same, more is forward
    Steering,  // the car's steering servo on pin, 75 straight ahead, more is left
    DirectedDuty,  // duty of 1000 on pin, direction level on pin2 (high: forward, duty inverted)
    Motor,  // an H-bridge on the levels of pin and pin2
    DutyPair,  // two duties of 1000, pin and pin2
    SoftPwm,  // software PWM of 100 on pin
    Servo270,  // a servo of 0-270° at a duty of 1024 on pin; travel says its limits
};

struct OutputMeaning {
    OutputKind kind = OutputKind::None;
    const char* name = "";
    int pin = -1;
    int pin2 = -1;
    const char* travel = "";  // Servo270: "(30-150, less is left)"
};

// Fields after `val_range` may be left out of a row: their defaults are "none".
struct ModelProfile {
    const char* key;  // "0101" ..., characters 3 to 6 of the device ID
    int index;  // 1, 2 ..., the value the model key table gives: rows in index order
    uint16_t code;  // 101 ... 401, stored in AppExit_pin_pwm (control.h)
    const char* name;  // for people: "car 0101"
    PinList outputs;  // plain outputs, in set-up order
    PinList soft_pwm;  // software-PWM pins
    unsigned pwm_range;  // both hardware PWM channels at this range; 0: not prepared
    void (*start)();  // the first drive state after the pins are set up; nullptr: none
    void (*setup)();  // car_Init_0101 ...: set_up_model with the key
    void (*stop)();  // car_exit_0101 ...
    void (*drive)(const uint8_t* triple);  // nullptr: the model takes pin commands only
    // The vals of drive mode 1 to 4 that move an output, read from the drive tables;
    // nullptr with drive.
    ValRange (*val_range)(int mode);
    bool battery_alarm = false;  // the telemetry report runs the battery alarm
    int (*pin_command)(int pin, int val) = nullptr;  // after a pin command's writes (tank 0202's recoil stop)
    void (*end)() = nullptr;  // end-of-process clean-up (Device_exit_end)
    // The console's keys: the pair of modes 1 and 2, the pair of modes 3 and 4.
    const char* drive_keys = "drive";
    const char* turn_keys = "steering";
    bool turn_swapped = false;  // mode 4 turns left (the pan-tilt head)
    // The command (val 0) that brings a pair's outputs to rest at once; 0: none (they hold).
    int drive_rest_mode = 0;
    int turn_rest_mode = 0;
    OutputMeaning meanings[4] = {};  // what the drive outputs mean, up to the first None
};

// Every model, in the order of their indexes.
std::span<const ModelProfile> all_models();
const ModelProfile* model_by_index(int index);  // nullptr for an index no model has
const ModelProfile* model_by_code(uint16_t code);  // nullptr for 0 and unknown codes
const ModelProfile* model_by_key(const char* key);  // nullptr for an unknown key

// A set-up function's body: control::set_up with the row of this key.
void set_up_model(const char* key);
// The record's plain outputs, soft-PWM pins and hardware PWM, then its start state
// (control::set_up runs it under its lock, then stores the code).
void set_up_outputs(const ModelProfile& model);

// Whether some row of the model's table for this drive mode takes val: a val above the
// record's val_range, or a mode it gives no range, drives nothing. True for a model
// without a drive function (its commands only feed the watchdog).
bool drive_has_row(const ModelProfile& model, int mode, int val);
// Whether the model's drive function writes this pin (from what each output means):
// a pin command must not touch it.
bool drive_writes(const ModelProfile& model, int pin);
