// The board's GPIO backend: the board's wiringPi library, opened at start with dlopen so
// that one build serves every board that has it (and runs on the sim where none has).
// The board's variant takes the pin first in pwmSetClock and pwmSetRange.
#include <dlfcn.h>

#include "platform/detail.h"

namespace platform::detail {

GpioTable board_gpio{};

namespace {

void* board_library = nullptr;

// Fills one table entry from the library; false when the library lacks the name.
template <typename Fn>
bool bind(void* library, const char* name, Fn& slot)
{
    void* address = ::dlsym(library, name);
    if (!address)
        return false;
    // POSIX guarantees that a function's address survives the round trip through void*.
    slot = reinterpret_cast<Fn>(address);
    return true;
}

}  // namespace

int board_gpio_load(const std::string& library, std::string& why)
{
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = ::dlerror();
        why = error ? error : library + ": cannot be opened";
        return -1;
    }
    GpioTable t{};
    const char* missing = nullptr;  // the first call the library lacks
    auto need = [&](const char* name, auto& slot) {
        if (!missing && !bind(handle, name, slot))
            missing = name;
    };
    need("wiringPiSetup", t.wiringPiSetup);
    need("pinMode", t.pinMode);
    need("digitalWrite", t.digitalWrite);
    need("digitalRead", t.digitalRead);
    need("pwmWrite", t.pwmWrite);
    need("pwmSetClock", t.pwmSetClock);
    need("pwmSetRange", t.pwmSetRange);
    need("softPwmCreate", t.softPwmCreate);
    need("softPwmWrite", t.softPwmWrite);
    if (missing) {
        ::dlclose(handle);
        why = library + " has no function " + missing;
        return -1;
    }
    // Start-up binds before any thread calls; a library once bound is never closed.
    board_gpio = t;
    board_library = handle;
    return 0;
}

bool board_gpio_loaded() { return board_library != nullptr; }

}  // namespace platform::detail
