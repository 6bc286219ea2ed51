// The lock that keeps a control command's outputs and the watchdog's stop apart.
#pragma once

#include <atomic>
#include <mutex>

// Held by the watchdog from its counter test through the stop to the setting of 6, by
// the command path from its counter reset through the drive call, by the model set-up
// and by the signal stop. So a command handled right after a stop keeps its outputs for
// the full four to five ticks, and a stop never interleaves with a set-up or a drive.
extern std::mutex gControlMutex;
// Set by the signal stop under the lock once the outputs are at rest: after it no command
// and no watchdog stop writes an output, though the lock is free again for the network
// loop (which must run to say offline to the broker).
extern std::atomic<bool> gOutputsStopped;
