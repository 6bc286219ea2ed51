// The device ID reader and the start-up of device identity.
#pragma once

#include <cstddef>

// First line of the ID file (at most 29 bytes, the line feed included when it fits).
extern char buffer_device[30];
// Bytes read into it (more than its string length when the line holds a NUL).
extern std::size_t buffer_device_length;

// The ID text: the ID file's first line, or the newest backup's when the file is
// missing or empty. Without either it retries once a second until one appears.
char* device_inspect();

// Reads the ID, sets up the model named by characters 3 to 6, pauses
// (RCNODE_STARTUP_PAUSE_S) and builds the topics. Always 0.
int Device_File_Init();
