#include "actuation/world_models.h"

#include <cstring>

namespace {

struct Physics {
    const char* key;
    sim::WorldModel numbers;  // inputs left empty: they come from the record
};

using B = sim::Body;

// Figures of small machines of each kind, round and documented (docs/simulated-world.md):
// a 1:10 car, a tracked chassis, a twin-motor boat, a hobby-servo head, each on a 3-cell
// pack. The currents are those at full power, kept within what the board's power
// monitor measures (5 A in all).
// clang-format off
constexpr Physics kPhysics[] = {
    {"0101", {.body = B::Car, .top_speed_mps = 3.0, .lag_s = 0.4, .wheelbase_m = 0.26, .max_steer_deg = 30,
              .motor_a = 4}},
    {"0102", {.body = B::Car, .top_speed_mps = 2.0, .lag_s = 0.3, .wheelbase_m = 0.26, .max_steer_deg = 30,
              .motor_a = 3}},
    // Its plain outputs 21 and 2 switch the left and right track motors: how pin commands drive it.
    {"0201", {.body = B::Tank, .inputs = {{sim::Input::OnOff, 21}, {sim::Input::OnOff, 2}},
              .top_speed_mps = 0.6, .lag_s = 0.2, .track_m = 0.25, .motor_a = 1.5}},
    {"0202", {.body = B::Tank, .top_speed_mps = 0.8, .lag_s = 0.25, .track_m = 0.28, .motor_a = 2}},
    {"0301", {.body = B::Boat, .top_speed_mps = 1.5, .thrust_mps2 = 1.2, .max_yaw_dps = 60, .motor_a = 2}},
    {"0401", {.body = B::PanTilt, .slew_dps = 200, .motor_a = 0.4}},
};
// clang-format on

sim::Input input_of(OutputKind kind)
{
    switch (kind) {
    case OutputKind::Pulse: return sim::Input::PulseForwardDown;
    case OutputKind::PulseForwardUp: return sim::Input::PulseForwardUp;
    case OutputKind::Steering: return sim::Input::Steering;
    case OutputKind::DirectedDuty: return sim::Input::DirectedDuty;
    case OutputKind::Motor: return sim::Input::Motor;
    case OutputKind::Servo270: return sim::Input::Servo270;
    default: return sim::Input::None;
    }
}

}  // namespace

sim::WorldModel world_model(const ModelProfile& model)
{
    sim::WorldModel w;
    for (const Physics& p : kPhysics) {
        if (std::strcmp(p.key, model.key) == 0)
            w = p.numbers;
    }
    if (w.inputs[0].kind != sim::Input::None)
        return w;
    // In the order of the record's meanings: the two drive inputs, and a pair of duties
    // that feeds the two H-bridges.
    int slot = 0;
    for (const OutputMeaning& m : model.meanings) {
        if (m.kind == OutputKind::DutyPair) {
            w.inputs[0].pin3 = m.pin;
            w.inputs[1].pin3 = m.pin2;
        } else if (sim::Input in = input_of(m.kind); in != sim::Input::None && slot < 2) {
            w.inputs[slot++] = {in, m.pin, m.pin2};
        }
    }
    return w;
}
