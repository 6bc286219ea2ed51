// The simulated world: the sim board's outputs move a body and drain a pack. Every member
// of the world is guarded by the sim board's mutex, so a write, the world's step before it
// and the trace lines of both keep one order.
#include "platform/sim_world.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "platform/backend.h"
#include "platform/detail.h"
#include "platform/sim_state.h"
#include "platform/trace.h"

namespace platform::detail {
namespace {

constexpr double kStepS = 0.01;  // longest integration step
// World lines at most this often while it changes: twice a second leaves the runs of the
// watchdog's repeated writes whole enough for RCNODE_SIM_TRACE_REPEATS=ends to matter.
constexpr double kTraceEveryS = 0.5;
constexpr double kStillMps = 0.005;  // slower than this, with no power, is standing still
constexpr double kPi = 3.14159265358979323846;

struct World {
    bool on = false;
    bool test_clock = false;
    sim::WorldModel model;
    sim::WorldState st;
    double v_left = 0, v_right = 0;  // tank tracks, m/s
    double yaw_dps = 0;  // boat
    double pan_target = -1, tilt_target = -1;  // pan-tilt, -1 before the first pulse
    double polar_v = 0;  // the pack's RC voltage
    double last_trace_t = -1;
    std::string last_traced;
    bool ticker_started = false;
};

World& world_state()
{
    static World* w = new World;  // never destroyed: the ticker may run while the process exits
    return *w;
}

double clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

// Open-circuit voltage of a 3-cell lithium-polymer pack by its charge, every 5 %.
double open_circuit_v(double charge)
{
    static constexpr double kCell[] = {3.27, 3.61, 3.69, 3.71, 3.73, 3.75, 3.77, 3.79, 3.80, 3.82, 3.84,
                                       3.85, 3.87, 3.91, 3.95, 3.98, 4.02, 4.08, 4.11, 4.15, 4.20};
    const double pos = clamp(charge, 0, 1) * 20;
    const int i = std::min(static_cast<int>(pos), 19);
    return 3 * (kCell[i] + (kCell[i + 1] - kCell[i]) * (pos - i));
}

int pwm_of(const SimState& s, int pin)
{
    auto it = s.pins.find(pin);
    return it == s.pins.end() ? -1 : it->second.pwm_value;
}

int level_of(const SimState& s, int pin)
{
    auto it = s.pins.find(pin);
    return it == s.pins.end() ? 0 : it->second.level;
}

// The command of one input, -1 (full back or right) to 1 (full forward or left). A pulse
// outside a servo's span is no pulse: the speed controller holds neutral.
double command_of(const SimState& s, const sim::WorldInput& in)
{
    using sim::Input;
    switch (in.kind) {
    case Input::PulseForwardDown:
    case Input::PulseForwardUp:
    case Input::Steering: {
        const int v = pwm_of(s, in.pin);
        if (v < 25 || v > 125)
            return 0;
        if (in.kind == Input::Steering)
            return clamp((v - 75) / 50.0, -1, 1);
        const double u = (v - 75) / 20.0;
        return clamp(in.kind == Input::PulseForwardUp ? u : -u, -1, 1);
    }
    case Input::DirectedDuty: {
        const double duty = clamp(pwm_of(s, in.pin), 0, 1000) / 1000.0;
        return level_of(s, in.pin2) ? 1 - duty : -duty;
    }
    case Input::OnOff: return level_of(s, in.pin) ? 1 : 0;
    case Input::Motor: {
        const bool fwd = level_of(s, in.pin), back = level_of(s, in.pin2);
        const double duty = clamp(pwm_of(s, in.pin3), 0, 1000) / 1000.0;
        return fwd == back ? 0 : fwd ? duty : -duty;  // both high: the bridge brakes
    }
    case Input::Servo270:
    case Input::None: return 0;
    }
    return 0;
}

// Angle a servo is sent to, or -1 while it has no pulse.
double servo_target(const SimState& s, const sim::WorldInput& in)
{
    const int duty = pwm_of(s, in.pin);
    if (duty <= 0)
        return -1;
    return clamp((duty / 1024.0 * 20 - 0.5) * 135, 0, 270);
}

double lag(double dt, double tau) { return tau > 0 ? 1 - std::exp(-dt / tau) : 1; }

double slew(double at, double target, double step)
{
    if (target < 0)
        return at;
    return at < target ? std::min(target, at + step) : std::max(target, at - step);
}

void move(World& w, double heading_rate_dps, double dt)
{
    const double mid = (w.st.heading + heading_rate_dps * dt / 2) * kPi / 180;
    w.st.x += w.st.speed * std::cos(mid) * dt;
    w.st.y += w.st.speed * std::sin(mid) * dt;
    w.st.distance += std::fabs(w.st.speed) * dt;
    w.st.heading = std::fmod(w.st.heading + heading_rate_dps * dt + 360, 360);
}

// One step of at most kStepS with the outputs as they stand; returns the motors' current.
double step(World& w, const SimState& s, double dt)
{
    const sim::WorldModel& m = w.model;
    const double a = command_of(s, m.inputs[0]), b = command_of(s, m.inputs[1]);
    double motor_a = 0;
    switch (m.body) {
    case sim::Body::Car: {
        w.st.speed += (a * m.top_speed_mps - w.st.speed) * lag(dt, m.lag_s);
        if (a == 0 && std::fabs(w.st.speed) < kStillMps)
            w.st.speed = 0;
        const double steer = b * m.max_steer_deg * kPi / 180;
        move(w, w.st.speed / m.wheelbase_m * std::tan(steer) * 180 / kPi, dt);
        motor_a = std::fabs(a) * m.motor_a;
        break;
    }
    case sim::Body::Tank: {
        w.v_left += (a * m.top_speed_mps - w.v_left) * lag(dt, m.lag_s);
        w.v_right += (b * m.top_speed_mps - w.v_right) * lag(dt, m.lag_s);
        for (auto [v, u] : {std::pair{&w.v_left, a}, std::pair{&w.v_right, b}}) {
            if (u == 0 && std::fabs(*v) < kStillMps)
                *v = 0;
        }
        w.st.speed = (w.v_left + w.v_right) / 2;
        move(w, (w.v_right - w.v_left) / m.track_m * 180 / kPi, dt);
        motor_a = (std::fabs(a) + std::fabs(b)) * m.motor_a;
        break;
    }
    case sim::Body::Boat: {
        // Quadratic drag sets the top speed, a little linear drag lets it come to rest.
        constexpr double kLinear = 0.5;  // 1/s
        const double k = (m.thrust_mps2 - kLinear * m.top_speed_mps) / (m.top_speed_mps * m.top_speed_mps);
        const double v = w.st.speed;
        w.st.speed += (m.thrust_mps2 * (a + b) / 2 - k * v * std::fabs(v) - kLinear * v) * dt;
        if (a == 0 && b == 0 && std::fabs(w.st.speed) < kStillMps)
            w.st.speed = 0;
        // The right motor pushing alone turns the boat left; water slows the turn.
        w.yaw_dps += (m.max_yaw_dps * (b - a) - w.yaw_dps) * lag(dt, 0.5);
        if (a == b && std::fabs(w.yaw_dps) < 0.05)
            w.yaw_dps = 0;
        move(w, w.yaw_dps, dt);
        motor_a = (std::fabs(a) + std::fabs(b)) * m.motor_a;
        break;
    }
    case sim::Body::PanTilt: {
        const double pan_to = servo_target(s, m.inputs[0]), tilt_to = servo_target(s, m.inputs[1]);
        // A servo's first pulse finds it wherever it was: it starts there.
        if (w.pan_target < 0 && pan_to >= 0)
            w.st.pan = pan_to;
        if (w.tilt_target < 0 && tilt_to >= 0)
            w.st.tilt = tilt_to;
        w.pan_target = pan_to;
        w.tilt_target = tilt_to;
        const double pan = w.st.pan, tilt = w.st.tilt;
        w.st.pan = slew(pan, pan_to, m.slew_dps * dt);
        w.st.tilt = slew(tilt, tilt_to, m.slew_dps * dt);
        motor_a = ((w.st.pan != pan) + (w.st.tilt != tilt)) * m.motor_a;
        break;
    }
    case sim::Body::None: break;
    }
    return motor_a;
}

void battery(World& w, double motor_a, double dt)
{
    const sim::Pack& p = w.model.pack;
    const double amps = p.idle_a + motor_a;
    w.st.charge = std::max(0.0, w.st.charge - amps * dt / (p.capacity_ah * 3600));
    w.polar_v += (amps * p.r1_ohm - w.polar_v) * lag(dt, p.tau_s);
    w.st.amps = amps;
    w.st.volts = std::max(0.0, open_circuit_v(w.st.charge) - amps * p.r0_ohm - w.polar_v);
}

std::string fixed(double v, int decimals)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(v) < 0.5 * std::pow(10, -decimals) ? 0.0 : v);
    return buf;
}

// A world line when what it shows has changed, at most every kTraceEveryS, and always when
// the machine has just come to rest.
void trace_world(World& w)
{
    std::string fields = ",\"x\":" + fixed(w.st.x, 3) + ",\"y\":" + fixed(w.st.y, 3) +
                         ",\"heading\":" + fixed(w.st.heading, 1) + ",\"speed\":" + fixed(w.st.speed, 3) +
                         ",\"volts\":" + fixed(w.st.volts, 2) + ",\"amps\":" + fixed(w.st.amps, 2);
    if (w.model.body == sim::Body::PanTilt)
        fields += ",\"pan\":" + fixed(w.st.pan, 1) + ",\"tilt\":" + fixed(w.st.tilt, 1);
    if (fields == w.last_traced)
        return;
    const bool came_to_rest = w.st.speed == 0 && w.last_traced.find(",\"speed\":0.000,") == std::string::npos;
    if (!came_to_rest && w.last_trace_t >= 0 && w.st.t - w.last_trace_t < kTraceEveryS)
        return;
    w.last_traced = fields;
    w.last_trace_t = w.st.t;
    TraceLine(trace_op::kWorld).at(w.st.t).raw(fields).emit();
}

void advance_to(World& w, const SimState& s, double t)
{
    if (w.st.t >= t)
        battery(w, step(w, s, 0), 0);  // a write at this very moment: its current, a servo's first pulse
    while (w.st.t < t) {
        const double dt = std::min(kStepS, t - w.st.t);
        battery(w, step(w, s, dt), dt);
        w.st.t += dt;
        if (t - w.st.t < 1e-9)
            w.st.t = t;
        trace_world(w);
    }
    trace_world(w);
}

void start_ticker(World& w)
{
    if (w.ticker_started)
        return;
    w.ticker_started = true;
    std::thread([] {
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (;;) {
            next.tv_nsec += 100'000'000;
            if (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            world_advance_locked_now();
        }
    }).detach();
}

}  // namespace

void world_reset_locked()
{
    World& w = world_state();
    const bool ticker = w.ticker_started;
    w = World();
    w.ticker_started = ticker;
}

void world_advance_locked(const SimState& s)
{
    World& w = world_state();
    if (w.on)
        advance_to(w, s, w.test_clock ? w.st.t : monotonic_now());
}

void world_advance_locked_now()
{
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    world_advance_locked(s);
}

bool world_battery_locked(double& volts, double& amps)
{
    const World& w = world_state();
    if (!w.on)
        return false;
    volts = w.st.volts;
    amps = w.st.amps;
    return true;
}

sim::WorldState world_snapshot_locked(const SimState& s)
{
    world_advance_locked(s);
    return world_state().on ? world_state().st : sim::WorldState{};
}

void world_test_clock_locked(double start)
{
    World& w = world_state();
    w.test_clock = true;
    w.st.t = start;
}

void world_step_locked(const SimState& s, double seconds)
{
    World& w = world_state();
    if (w.on)
        advance_to(w, s, w.st.t + seconds);
}

}  // namespace platform::detail

namespace sim {

using platform::detail::sim_state;
using platform::detail::SimState;
using platform::detail::world_state;

void world_set_model(const WorldModel& model)
{
    if (platform::active_backend() != platform::Backend::Sim)
        return;
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.options.world || model.body == Body::None)
        return;
    auto& w = world_state();
    const bool test_clock = w.test_clock;
    const double t = test_clock ? w.st.t : platform::detail::monotonic_now();
    const bool ticker = w.ticker_started;
    w = platform::detail::World();
    w.ticker_started = ticker;
    w.on = true;
    w.test_clock = test_clock;
    w.model = model;
    w.model.pack.capacity_ah = s.options.battery_ah;
    w.st.on = true;
    w.st.t = t;
    w.st.charge = 1;
    platform::detail::battery(w, 0, 0);
    if (!test_clock)
        platform::detail::start_ticker(w);
}

}  // namespace sim
