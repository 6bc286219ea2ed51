#include "common/control.h"

std::mutex gControlMutex;
