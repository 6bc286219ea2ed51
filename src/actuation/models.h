// The one place that maps a model to its set-up, stop and drive functions; model
// selection (the key table of identity/judg.cpp is filled from here), the watchdog, the
// safe stop and the command dispatcher all look a model up here.
//
// Adding a model: write its set-up (the pins it drives, AppExit_pin_pwm = its code), its
// stop (every output at rest) and, if it takes drive commands, its drive function; then
// add one row to kModels in models.cpp. Nothing else lists the models.
#pragma once

#include <cstdint>
#include <span>

#include "actuation/gpio_common.h"

struct ModelProfile {
    const char* key;  // "0101" ..., characters 3 to 6 of the device ID
    int index;  // 1 to 6, the value the model key table gives
    uint16_t code;  // 101 ... 401, stored in AppExit_pin_pwm
    void (*setup)();  // car_Init_0101 ...
    void (*stop)();  // car_exit_0101 ...
    void (*drive)(const uint8_t* triple);  // nullptr: the model takes pin commands only
    // The vals of drive mode 1 to 4 that move an output, read from the drive tables;
    // nullptr with drive.
    ValRange (*val_range)(int mode);
};

// Every model, in the order of their indexes.
std::span<const ModelProfile> all_models();
const ModelProfile* model_by_index(int index);  // nullptr outside 1..6
const ModelProfile* model_by_code(uint16_t code);  // nullptr for 0 and unknown codes
