/*
 * Each exported wiringPi function turns its name and arguments into one line of text through
 * record(), which adds it to the record in memory and, on request, to a log file; no pin is
 * touched. Functions that have a result then return a number set beforehand by
 * wpi_standin_results(), or 0 if none was set. wpi_standin_take() hands the text over and empties
 * the record. One mutex guards the record, the text handed out and the results, so calls may come
 * from several threads.
 */
#include "wiringpi_standin.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>

namespace {

std::mutex mutex;
// taken owns the text last handed out, so the caller's pointer does not point into calls, which
// record() goes on changing.
std::string calls, taken;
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
    s += ")\n";
    // Held to the end of the function, so the log file gets its lines in the same order as the
    // record in memory.
    std::lock_guard<std::mutex> lock(mutex);
    calls += s;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing sets the environment while calls run
    if (const char* log = std::getenv("WIRINGPI_STANDIN_LOG")) {
        if (FILE* f = std::fopen(log, "a")) {
            std::fputs(s.c_str(), f);
            std::fclose(f);
        }
    }
}

// Leaves a line in the file named by WIRINGPI_STANDIN_LOADED the moment the library is
// opened, before any call: a library's code runs from its opening on.
__attribute__((constructor)) void mark_loaded()
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the loader runs this before any call
    if (const char* mark = std::getenv("WIRINGPI_STANDIN_LOADED")) {
        if (FILE* f = std::fopen(mark, "a")) {
            std::fputs("loaded\n", f);
            std::fclose(f);
        }
    }
}

// Takes a reference so that the number is read under the lock; passed by value it would be read in
// the caller, before the lock is taken.
int result(const int& r)
{
    std::lock_guard<std::mutex> lock(mutex);
    return r;
}

}  // namespace

extern "C" {

const char* wpi_standin_take()
{
    std::lock_guard<std::mutex> lock(mutex);
    taken = std::exchange(calls, {});
    return taken.c_str();
}

void wpi_standin_results(int setup, int digital_read, int soft_pwm_create)
{
    std::lock_guard<std::mutex> lock(mutex);
    setup_result = setup;
    read_result = digital_read;
    soft_result = soft_pwm_create;
}

int wiringPiSetup(void)
{
    record("wiringPiSetup", {});
    return result(setup_result);
}
void pinMode(int pin, int mode) { record("pinMode", {pin, mode}); }
void digitalWrite(int pin, int value) { record("digitalWrite", {pin, value}); }
int digitalRead(int pin)
{
    record("digitalRead", {pin});
    return result(read_result);
}
void pwmWrite(int pin, int value) { record("pwmWrite", {pin, value}); }
void pwmSetClock(int pin, int divisor) { record("pwmSetClock", {pin, divisor}); }
void pwmSetRange(int pin, unsigned int range) { record("pwmSetRange", {pin, range}); }
int softPwmCreate(int pin, int initialValue, int pwmRange)
{
    record("softPwmCreate", {pin, initialValue, pwmRange});
    return result(soft_result);
}
#ifndef WPI_STANDIN_LACKS_SOFTPWMWRITE
void softPwmWrite(int pin, int value) { record("softPwmWrite", {pin, value}); }
#endif
}
