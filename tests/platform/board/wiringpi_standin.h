// A stand-in for the board's wiringPi library, loaded the way the daemon loads the real
// one. It records every call as "name(arg,...)": in memory, and appended as one line to
// the file named by WIRINGPI_STANDIN_LOG when that is set (for a whole daemon); its
// opening leaves the line "loaded" in the file named by WIRINGPI_STANDIN_LOADED. Built
// with WPI_STANDIN_LACKS_SOFTPWMWRITE it has no softPwmWrite.
#pragma once

extern "C" {
// The calls since the last take, each followed by '\n', oldest first; clears the record.
// The text stays valid until the next take.
using WpiStandinTake = const char* (*)();
// Results the next calls return.
using WpiStandinResults = void (*)(int setup, int digital_read, int soft_pwm_create);
}
