// The one place that maps a model to its set-up, stop and drive functions; model
// selection, the watchdog and the command dispatcher all look a model up here.
#pragma once

#include <cstdint>

struct ModelProfile {
    const char* key;                      // "0101" ...
    int index;                            // 1 to 6, as the model key table gives it
    uint16_t code;                        // 101 ... 401, stored in AppExit_pin_pwm
    void (*setup)();                      // car_Init_0101 ...
    void (*stop)();                       // car_exit_0101 ...
    void (*drive)(const uint8_t* triple); // nullptr: the model takes pin commands only
};

const ModelProfile* model_by_index(int index);      // nullptr outside 1..6
const ModelProfile* model_by_code(uint16_t code);   // nullptr for 0 and unknown codes
