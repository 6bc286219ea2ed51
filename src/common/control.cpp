/*
 * Holds the single definitions of the output lock and its stop flag.
 */
#include "common/control.h"

std::mutex gControlMutex;
std::atomic<bool> gOutputsStopped{false};
