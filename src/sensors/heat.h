// Board status read from files: CPU temperature (settings().thermal_path) and the
// program version (<root>/version.conf).
#pragma once

// "45.23°C"; empty until the first successful read.
extern char temperature[20];
// The same reading in degrees Celsius.
extern float temp_str;
// First line of the version file, line feed included.
extern char buffer_version[30];

// 0 when the file opens (whether or not a value was read), 1 when it does not.
int heat_tem();
// buffer_version, or nullptr when the version file is missing or has no line.
char* program_version();
