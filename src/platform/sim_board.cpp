// The simulated board: an in-memory model of the pins behind one mutex. Every call is
// also written to the trace, under the same lock, so the trace order is the order in
// which the model changed.
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include "platform/detail.h"
#include "platform/gpio.h"
#include "platform/sim.h"
#include "platform/sim_state.h"
#include "platform/trace.h"

namespace platform::detail {

SimState& sim_state()
{
    // Never destroyed: service threads may still touch the board while the process exits.
    static SimState* state = new SimState;
    return *state;
}

std::atomic<SimWriteHook> sim_write_hook{nullptr};

double monotonic_now()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void sim_before_write(const char* op, int pin, int value)
{
    if (SimWriteHook hook = sim_write_hook.load())
        hook(op, pin, value);
}

namespace {

// Caller holds the mutex.
void record(SimState& s, const char* op, int pin, int value)
{
    if (s.recording)
        s.outputs.push_back({op, pin, value});
}

// One write to a pin of the board model: the pin's state, the recorded outputs and the trace,
// under the model's lock so that file order is model order.
void write_pin(const char* op, int pin, int sim::PinState::*field, int value)
{
    sim_before_write(op, pin, value);
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    world_advance_locked(s);
    s.pins[pin].*field = value;
    record(s, op, pin, value);
    TraceLine(op).num("pin", pin).num("value", value).emit();
}

int sim_wiringPiSetup()
{
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    TraceLine(trace_op::kWiringPiSetup).emit();
    return s.options.gpio_fail ? -1 : 0;
}

void sim_pinMode(int pin, int mode) { write_pin(trace_op::kPinMode, pin, &sim::PinState::mode, mode); }

void sim_digitalWrite(int pin, int value) { write_pin(trace_op::kDigitalWrite, pin, &sim::PinState::level, value); }

// Level of a driven input at this moment: the step the elapsed time falls in.
int wave_level(const SimState::InputWave& wave)
{
    double elapsed_us = (monotonic_now() - wave.start) * 1e6;
    for (const sim::InputStep& step : wave.steps) {
        if (elapsed_us < static_cast<double>(step.duration_us))
            return step.level;
        elapsed_us -= static_cast<double>(step.duration_us);
    }
    return wave.steps.empty() ? 0 : wave.steps.back().level;
}

int sim_digitalRead(int pin)
{
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    world_advance_locked(s);
    auto it = s.pins.find(pin);
    int level = it == s.pins.end() ? 0 : it->second.level;
    if (auto wave = s.waves.find(pin); wave != s.waves.end())
        level = wave_level(wave->second);
    TraceLine(trace_op::kDigitalRead).num("pin", pin).num("value", level).emit();
    return level;
}

void sim_pwmWrite(int pin, int value) { write_pin(trace_op::kPwmWrite, pin, &sim::PinState::pwm_value, value); }

void sim_pwmSetClock(int pin, int divisor)
{
    write_pin(trace_op::kPwmSetClock, pin, &sim::PinState::pwm_clock, divisor);
}

void sim_pwmSetRange(int pin, unsigned int range)
{
    write_pin(trace_op::kPwmSetRange, pin, &sim::PinState::pwm_range, static_cast<int>(range));
}

// As wiringPi: a range of 0 or less, or a pin that already runs soft PWM, is refused;
// otherwise the pin becomes an output driven low and the pulse starts at the initial value.
int sim_softPwmCreate(int pin, int initial_value, int pwm_range)
{
    sim_before_write(trace_op::kSoftPwmCreate, pin, pwm_range);
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    record(s, trace_op::kSoftPwmCreate, pin, pwm_range);
    TraceLine(trace_op::kSoftPwmCreate).num("pin", pin).num("value", initial_value).num("range", pwm_range).emit();
    sim::PinState& p = s.pins[pin];
    if (pwm_range <= 0 || p.soft_range != -1)
        return -1;
    p.mode = kPinOutput;
    p.level = 0;
    p.soft_range = pwm_range;
    p.soft_value = initial_value < 0 ? 0 : initial_value > pwm_range ? pwm_range : initial_value;
    return 0;
}

// As wiringPi, the value is clamped to 0..range; a pin without soft PWM has no pulse to change.
void sim_softPwmWrite(int pin, int value)
{
    sim_before_write(trace_op::kSoftPwmWrite, pin, value);
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    world_advance_locked(s);
    record(s, trace_op::kSoftPwmWrite, pin, value);
    TraceLine(trace_op::kSoftPwmWrite).num("pin", pin).num("value", value).emit();
    auto it = s.pins.find(pin);
    if (it == s.pins.end() || it->second.soft_range == -1)
        return;
    sim::PinState& p = it->second;
    p.soft_value = value < 0 ? 0 : value > p.soft_range ? p.soft_range : value;
}

}  // namespace

const GpioTable sim_gpio = {
    sim_wiringPiSetup, sim_pinMode,     sim_digitalWrite,  sim_digitalRead,  sim_pwmWrite,
    sim_pwmSetClock,   sim_pwmSetRange, sim_softPwmCreate, sim_softPwmWrite,
};

void sim_configure(const SimOptions& options)
{
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.options = options;
    s.pins.clear();
    s.waves.clear();
    s.recording = false;
    s.outputs.clear();
    s.shell_output.clear();
    world_reset_locked();
    sim_i2c_reset_locked(s);
    trace_set_repeats(options.trace_repeat_ends);  // held lines go to the old file
    trace_open(options.trace_path);
}

}  // namespace platform::detail
