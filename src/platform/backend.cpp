// Backend selection and the GPIO dispatcher.
#include <atomic>

#include "platform/backend.h"
#include "platform/detail.h"
#include "platform/gpio.h"
#include "platform/sim_state.h"

namespace platform {
namespace {

std::atomic<Backend> active{Backend::Sim};

const detail::GpioTable& gpio()
{
    // The relaxed load orders nothing but the flag itself, so the board table has to be filled
    // before other threads start making GPIO calls.
    if (active.load(std::memory_order_relaxed) == Backend::Board)
        return detail::board_gpio;
    return detail::sim_gpio;
}

}  // namespace

int board_load(const std::string& library, std::string& why) { return detail::board_gpio_load(library, why); }

bool board_available() { return detail::board_gpio_loaded(); }

int select_backend(Backend backend, const SimOptions& sim)
{
    // Refused before anything changes, so the active backend stays as it was. Until the load
    // succeeds the board table holds null pointers, and a forwarded call would jump through one.
    if (backend == Backend::Board && !board_available())
        return -1;
    // The options go in before the store below, so calls switched over to the sim find it
    // configured. For Board they are ignored.
    if (backend == Backend::Sim)
        detail::sim_configure(sim);
    active.store(backend);
    return 0;
}

Backend active_backend() { return active.load(); }

const char* backend_name(Backend backend)
{
    switch (backend) {
    case Backend::Board: return "board";
    case Backend::Sim: return "sim";
    }
    return "unknown";
}

// Every wrapper asks gpio() afresh, so a switch takes effect with the next call.
int wiringPiSetup() { return gpio().wiringPiSetup(); }
void pinMode(int pin, int mode) { gpio().pinMode(pin, mode); }
void digitalWrite(int pin, int value) { gpio().digitalWrite(pin, value); }
int digitalRead(int pin) { return gpio().digitalRead(pin); }
void pwmWrite(int pin, int value) { gpio().pwmWrite(pin, value); }
void pwmSetClock(int pin, int divisor) { gpio().pwmSetClock(pin, divisor); }
void pwmSetRange(int pin, unsigned int range) { gpio().pwmSetRange(pin, range); }
int softPwmCreate(int pin, int initial_value, int pwm_range)
{
    return gpio().softPwmCreate(pin, initial_value, pwm_range);
}
void softPwmWrite(int pin, int value) { gpio().softPwmWrite(pin, value); }

}  // namespace platform
