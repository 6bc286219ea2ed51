// A stand-in for the board's wiringPi library: records every call as "name(arg,...)".
#pragma once

#include <string>
#include <vector>

// The calls since the last take, oldest first; clears the record.
std::vector<std::string> wpi_standin_take();

// Results the next calls return.
void wpi_standin_results(int setup, int digital_read, int soft_pwm_create);
