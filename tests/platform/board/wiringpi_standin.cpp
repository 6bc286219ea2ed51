#include "wiringpi_standin.h"

#include <mutex>
#include <utility>

namespace {

std::mutex mutex;
std::vector<std::string> calls;
int setup_result = 0, read_result = 0, soft_result = 0;

void record(const char* name, std::initializer_list<long long> args)
{
    std::string s = std::string(name) + "(";
    bool first = true;
    for (long long a : args) {
        if (!first)
            s += ',';
        s += std::to_string(a);
        first = false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(s + ")");
}

}  // namespace

std::vector<std::string> wpi_standin_take()
{
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(calls, {});
}

void wpi_standin_results(int setup, int digital_read, int soft_pwm_create)
{
    std::lock_guard<std::mutex> lock(mutex);
    setup_result = setup;
    read_result = digital_read;
    soft_result = soft_pwm_create;
}

extern "C" {

int wiringPiSetup(void)
{
    record("wiringPiSetup", {});
    std::lock_guard<std::mutex> lock(mutex);
    return setup_result;
}
void pinMode(int pin, int mode) { record("pinMode", {pin, mode}); }
void digitalWrite(int pin, int value) { record("digitalWrite", {pin, value}); }
int digitalRead(int pin)
{
    record("digitalRead", {pin});
    std::lock_guard<std::mutex> lock(mutex);
    return read_result;
}
void pwmWrite(int pin, int value) { record("pwmWrite", {pin, value}); }
void pwmSetClock(int pin, int divisor) { record("pwmSetClock", {pin, divisor}); }
void pwmSetRange(int pin, unsigned int range) { record("pwmSetRange", {pin, range}); }
int softPwmCreate(int pin, int initialValue, int pwmRange)
{
    record("softPwmCreate", {pin, initialValue, pwmRange});
    std::lock_guard<std::mutex> lock(mutex);
    return soft_result;
}
void softPwmWrite(int pin, int value) { record("softPwmWrite", {pin, value}); }
}
