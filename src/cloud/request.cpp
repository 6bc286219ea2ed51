#include "cloud/request.h"

bool enable_buzzer_value = false;
double warn_voltage_value = 0.0;
double err_voltage_value = 0.0;
double shot_speed_value = 0.7;
