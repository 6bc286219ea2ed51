// The simulated world behind the sim board: the machine that its outputs move and the
// battery that they drain. Only the sim backend feeds it (with RCNODE_SIM_WORLD=on); on
// the board nothing here runs.
//
// The world reads the output writes the sim board sees and advances its state from the
// CLOCK_MONOTONIC time of each write and read, and every 100 ms from a ticker of its own,
// integrating in steps of at most 10 ms. Under a test clock (world_test_clock) only
// world_step moves its time, so a test is exact. The simulated INA226 reads the world's
// voltage and current unless RCNODE_SIM_BATTERY_V / RCNODE_SIM_CURRENT_A fix them.
//
// Units: metres, seconds, degrees (heading 0 along +x, counter-clockwise, so a left turn
// raises it; the machine starts at the origin heading 0), volts, amperes.
#pragma once

namespace sim {

enum class Body : unsigned char { None, Car, Tank, Boat, PanTilt };

// How one output (or a pin group) commands a motor, a servo or a steering angle.
enum class Input : unsigned char {
    None,
    PulseForwardDown,  // servo pulse of 1000 steps per 20 ms: 75 neutral, 20 steps less full forward
    PulseForwardUp,  // the same, 20 steps more full forward
    Steering,  // servo pulse: 75 straight, 125 full left, 25 full right
    DirectedDuty,  // duty of 1000 on pin, direction on pin2: high forward with the duty inverted
    OnOff,  // plain output: high is full forward
    Motor,  // H-bridge: forward level on pin, backward on pin2, duty of 1000 on pin3; both high brakes
    Servo270,  // servo of 0-270° at a duty of 1024 per 20 ms (0.5 to 2.5 ms)
};

struct WorldInput {
    Input kind = Input::None;
    int pin = -1;
    int pin2 = -1;
    int pin3 = -1;
};

// A battery pack: open-circuit voltage over the charge, a series resistance and one RC pair,
// so the voltage sags at once under load, a little more over tau, and recovers likewise.
struct Pack {
    double capacity_ah = 5.0;
    double r0_ohm = 0.04;  // series resistance
    double r1_ohm = 0.03;  // polarisation resistance
    double tau_s = 20;  // polarisation time constant
    double idle_a = 0.5;  // the board, the radio and the camera, with every motor still
};

// One model's body and its numbers (actuation/world_models.cpp has the table).
struct WorldModel {
    Body body = Body::None;
    // Car: throttle, steering. Tank: left track, right track. Boat: left motor, right
    // motor. Pan-tilt: pan, tilt.
    WorldInput inputs[2] = {};
    double top_speed_mps = 0;  // at full power (a tank: each track; a boat: both motors)
    double lag_s = 0.3;  // first-order time constant of the speed (car, tank)
    double wheelbase_m = 0;  // car
    double max_steer_deg = 0;  // car: front wheels at full lock
    double track_m = 0;  // tank: track gauge; boat: motor spacing
    double thrust_mps2 = 0;  // boat: acceleration of both motors at full
    double max_yaw_dps = 0;  // boat: turn rate of one motor at full
    double slew_dps = 0;  // pan-tilt: servo speed
    double motor_a = 0;  // current of one motor (servo) at full power
    Pack pack = {};
};

struct WorldState {
    bool on = false;  // a model is set and RCNODE_SIM_WORLD is on
    double t = 0;  // world time, CLOCK_MONOTONIC seconds (or the test clock)
    double x = 0, y = 0;  // m
    double heading = 0;  // degrees, [0, 360)
    double speed = 0;  // m/s along the heading, negative backwards
    double distance = 0;  // m travelled, either way
    double volts = 0, amps = 0;
    double charge = 1;  // of the pack, 0..1
    double pan = 0, tilt = 0;  // pan-tilt, degrees
};

// From the daemon's model set-up: the world takes this model (and starts it at the origin
// with a full pack) when the sim backend is active with the world on; otherwise nothing.
void world_set_model(const WorldModel& model);

// For tests and benchmarks, in rc_platform_testing (platform/testing/), which the daemon
// does not link.
WorldState world();
// From the call on the world's time is the test clock, starting at `start`; the ticker
// leaves it alone and writes and reads do not move it.
void world_test_clock(double start);
// Advances the test clock by `seconds` (in 10 ms steps), as the ticker and the writes would.
void world_step(double seconds);

}  // namespace sim
