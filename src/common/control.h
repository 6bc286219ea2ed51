// The lock that keeps a control command's outputs and the watchdog's stop apart.
#pragma once

#include <mutex>

// Held by the watchdog from its counter test through the stop to the setting of 6, by
// the command path from its counter reset through the drive call, by the model set-up
// and by the signal stop. So a command handled right after a stop keeps its outputs for
// the full four to five ticks, and a stop never interleaves with a set-up or a drive.
extern std::mutex gControlMutex;
