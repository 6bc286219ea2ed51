// The simulated world under a test clock: the models' own set-up, drive and stop functions
// move it, and nothing but world_step moves its time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "actuation/gpio_common.h"
#include "actuation/models.h"
#include "platform/gpio.h"
#include "platform/sim.h"
#include "platform/sim_world.h"
#include "support/part_test.h"
#include "support/trace.h"

namespace {

// The world is off by default, so tests that need it start from these options.
platform::SimOptions world_on(double battery_ah = 5.0)
{
    platform::SimOptions o;
    o.world = true;
    o.battery_ah = battery_ah;
    return o;
}

// Steps: set_up picks the model and freezes time, drive or pin_value gives commands, and
// world_step lets them act. A command alone moves nothing.
class WorldTest : public PartTest {
protected:
    explicit WorldTest(double battery_ah = 5.0) : PartTest(Start{.log = false, .sim = world_on(battery_ah)}) {}

    const ModelProfile& set_up(const char* key)
    {
        // Comes before the model's set-up, so that real time passing during the test does not move
        // the machine.
        sim::world_test_clock(100);
        const ModelProfile* m = model_by_key(key);
        // The key must be one from the registry, as the pointer is used right after this.
        // ASSERT_NE would not compile here, because gtest allows it only in functions returning
        // void.
        EXPECT_NE(m, nullptr) << key;
        m->setup();
        return *m;
    }

    // Not for 0201, whose profile has no drive function; that tank is moved with pin_value.
    static void drive(const ModelProfile& m, int mode, int val)
    {
        const uint8_t triple[3] = {0, static_cast<uint8_t>(mode), static_cast<uint8_t>(val)};
        m.drive(triple);
    }

    // Runs the world until the machine stands or the time is up; the seconds it took.
    static double until_still(double limit)
    {
        // Time advances in steps of 0.05 s, so the result is that coarse. A machine that never
        // stands returns about the limit, so callers must expect less than the limit for the check
        // to mean anything.
        double t = 0;
        while (t < limit && sim::world().speed != 0) {
            sim::world_step(0.05);
            t += 0.05;
        }
        return t;
    }
};

TEST_F(WorldTest, TheWorldIsOffUnlessItsSettingIsOn)
{
    // Replaces the options the fixture started with. set_up is left out, since only the default
    // setting is of interest.
    sim::reset();  // the default options
    model_by_key("0101")->setup();
    EXPECT_FALSE(sim::world().on);
}

TEST_F(WorldTest, CarForwardForTwoSecondsGoesForwardAndStraight)
{
    const ModelProfile& car = set_up("0101");
    // 200 is the top of the car's drive range, so this is full speed.
    drive(car, 1, 200);
    sim::world_step(2);
    const sim::WorldState w = sim::world();
    // 3 m/s at full with a 0.4 s lag: 3 × (2 − 0.4) m.
    EXPECT_NEAR(w.x, 4.8, 0.1);
    EXPECT_NEAR(w.y, 0, 0.01);
    EXPECT_NEAR(w.speed, 3, 0.05);
    // On a straight path the distance covered and x are the same.
    EXPECT_NEAR(w.distance, w.x, 1e-6);
}

TEST_F(WorldTest, LeftSteeringBendsTheCarsPathLeftAndRightSteeringRight)
{
    for (auto [mode, sign] : {std::pair{3, 1.0}, {4, -1.0}}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        // Puts the car back at the origin with heading 0, so the right turn is not measured from
        // where the left turn ended.
        sim::reset(world_on());
        const ModelProfile& car = set_up("0102");
        // Steering is set first and stays in force while the second command adds speed.
        drive(car, mode, 60);  // a little under half lock
        drive(car, 1, 150);
        sim::world_step(1);
        const sim::WorldState w = sim::world();
        EXPECT_GT(w.y * sign, 0.2);
        // Heading counts counter-clockwise from 0 to 360, so a right turn of 40° reads 320 and is
        // turned back into 40 here. The sign does the same for y, which is positive to the left.
        const double turned = sign > 0 ? w.heading : 360 - w.heading;
        EXPECT_GT(turned, 20);
        EXPECT_LT(turned, 120);
    }
}

TEST_F(WorldTest, CarReverseGoesBackwards)
{
    const ModelProfile& car = set_up("0101");
    drive(car, 2, 200);
    sim::world_step(2);
    // Speed is signed, and x falls below the start.
    EXPECT_LT(sim::world().x, -2);
    EXPECT_LT(sim::world().speed, 0);
}

TEST_F(WorldTest, TankWithOpposedTracksTurnsOnTheSpot)
{
    const ModelProfile& tank = set_up("0202");
    // Each command addresses one track and leaves the other as it was, so both are running when
    // time moves.
    drive(tank, 1, 175);  // right track forward
    drive(tank, 3, 150);  // left track back
    sim::world_step(2);
    const sim::WorldState w = sim::world();
    EXPECT_NEAR(w.x, 0, 0.05);
    EXPECT_NEAR(w.y, 0, 0.05);
    EXPECT_GT(w.heading, 90);  // to the left, counter-clockwise
}

TEST_F(WorldTest, TankWithBothTracksForwardGoesStraight)
{
    const ModelProfile& tank = set_up("0202");
    drive(tank, 1, 175);
    drive(tank, 4, 150);  // left track forward at the same pulse
    sim::world_step(2);
    const sim::WorldState w = sim::world();
    EXPECT_GT(w.x, 1);
    EXPECT_NEAR(w.y, 0, 0.05);
}

TEST_F(WorldTest, Tank0201MovesOnItsPinCommandsAndStandsAtItsStop)
{
    const ModelProfile& tank = set_up("0201");
    // This tank has no drive function; raising its plain outputs 21 and 2 runs the tracks.
    pin_value(21, 1);
    pin_value(2, 1);
    sim::world_step(2);
    EXPECT_GT(sim::world().x, 0.8);
    tank.stop();
    // The limit of 3 lies well above the 1.5 asked for, so a tank that never stands fails.
    EXPECT_LT(until_still(3), 1.5);
}

TEST_F(WorldTest, BoatCoastsToAStopAfterItsMotorsStop)
{
    const ModelProfile& boat = set_up("0301");
    drive(boat, 1, 200);
    sim::world_step(5);
    // Read before the stop, as the start of the coasting distance checked at the end.
    const double at_stop = sim::world().x;
    EXPECT_GT(sim::world().speed, 1.2);
    boat.stop();
    sim::world_step(0.5);
    EXPECT_GT(sim::world().speed, 0.3) << "water, not brakes";
    // Adds the half second already stepped above. If the boat never stood, the sum would be about
    // 20.5 and fail the first check.
    const double took = 0.5 + until_still(20);
    EXPECT_LT(took, 20);
    EXPECT_GT(took, 2);
    EXPECT_GT(sim::world().x - at_stop, 0.5);
}

TEST_F(WorldTest, PanTiltSlewsToItsAnglesAtTheServosRate)
{
    const ModelProfile& head = set_up("0401");
    // Taken before any step, so it is the position given by the set-up duty of 59. From there to
    // 94 is 35 counts for about 90°, roughly 2.6° a count, so a duty can only come near a given
    // angle.
    const sim::WorldState start = sim::world();  // its start pulse: about 90° each
    EXPECT_NEAR(start.pan, 90, 2.5);
    EXPECT_NEAR(start.tilt, 90, 2.5);
    // 180° on the pan servo: 1.836 ms of 20 ms at a duty of 1024.
    platform::pwmWrite(2, 94);
    sim::world_step(0.25);
    EXPECT_NEAR(sim::world().pan, start.pan + 50, 0.5);  // 200 °/s
    // From about 140° the remaining 40° take 0.2 s at 200 °/s, so the servo has arrived and must
    // not run on.
    sim::world_step(0.5);
    EXPECT_NEAR(sim::world().pan, 180, 1);
    // Exactly equal, because only channel 2 was written.
    EXPECT_EQ(sim::world().tilt, start.tilt);
    head.stop();  // the head holds its angles
    sim::world_step(1);
    EXPECT_NEAR(sim::world().pan, 180, 1);
}

// A pack of 2 Ah instead of 5, in which a short drive shows. 20 s at 4.5 A take 25 mAh: 1.25 % of
// this pack, but 0.5 % of the larger one.
class Pack : public WorldTest {
protected:
    Pack() : WorldTest(2.0) {}
};

TEST_F(Pack, VoltageSagsUnderLoadDriftsDownAndRecoversPartlyAtRest)
{
    const ModelProfile& car = set_up("0101");
    sim::world_step(1);
    const sim::WorldState rest = sim::world();
    // The draw at rest; full drive adds 4 A to it.
    EXPECT_NEAR(rest.amps, 0.5, 1e-9);
    EXPECT_GT(rest.volts, 12.5);
    drive(car, 1, 200);
    sim::world_step(0.1);
    const sim::WorldState loaded = sim::world();
    EXPECT_NEAR(loaded.amps, 4.5, 1e-9);
    // 4 A × 0.04 Ω is 0.16 V, just over the 0.15 asked for. The same 0.16 V must come back when
    // the load goes, which is the check on released.
    EXPECT_LT(loaded.volts, rest.volts - 0.15);  // 4 A more through 40 mΩ, at once
    sim::world_step(20);
    const double drained = sim::world().volts;
    EXPECT_LT(drained, loaded.volts - 0.08);
    car.stop();
    sim::world_step(0.1);
    // Read shortly after the stop, to separate the jump that comes with the load's release from
    // the slow recovery over the next minute.
    const double released = sim::world().volts;
    sim::world_step(60);
    const sim::WorldState after = sim::world();
    EXPECT_GT(released, drained + 0.15);
    EXPECT_GT(after.volts, released + 0.04);  // the pack's polarisation fades
    EXPECT_LT(after.volts, rest.volts - 0.05);  // the charge it gave does not come back
    EXPECT_LT(after.charge, 0.99);
}

TEST_F(Pack, TheInaReadsThePackAndAFixedVoltageStillWins)
{
    set_up("0101");
    sim::world_step(1);
    const double volts = sim::world().volts;
    // The register counts in steps of 1.25 mV, so it may be off by up to one step.
    EXPECT_NEAR(sim::ina226_register(0x02) * 0.00125, volts, 0.00125);

    platform::SimOptions fixed = world_on(2.0);
    fixed.battery_v = 10.4;
    fixed.battery_fixed = true;
    // The reset discards the first set-up, so the model is set up again. The world stays on; only
    // the voltage is held.
    sim::reset(fixed);
    set_up("0101");
    EXPECT_TRUE(sim::world().on);
    EXPECT_EQ(sim::ina226_register(0x02), 8320);  // 10.4 V in 1.25 mV steps
}

}  // namespace

namespace {

TEST_F(WorldTest, TheTraceHoldsWorldLinesWhileItMovesAndOneAtRest)
{
    const ModelProfile& car = set_up("0101");
    drive(car, 1, 200);
    sim::world_step(1);
    car.stop();
    sim::world_step(4);
    std::vector<TraceEvent> world;
    // The trace also holds the pin calls of set-up, drive and stop, so the world lines are picked
    // out first.
    for (const TraceEvent& e : root.trace()) {
        if (e.op == "world")
            world.push_back(e);
    }
    ASSERT_GE(world.size(), 8u);  // twice a second while it changes, and at rest
    EXPECT_LE(world.size(), 12u);
    // The fields are optional, and the loops below read through them, so their presence is
    // asserted first. A car has no pan, and its lines must not carry one.
    for (const TraceEvent& e : world)
        ASSERT_TRUE(e.x && e.y && e.heading && e.speed && e.volts && e.amps && !e.pan) << e.line;
    // The car only drives forward and then slows down, so x may stay the same from line to line
    // but never fall.
    for (size_t i = 1; i < world.size(); ++i)
        EXPECT_GE(*world[i].x, *world[i - 1].x) << world[i].line;
    // The last line must show the car standing where the world has it, to within a millimetre;
    // without a line at rest the trace would end on a moving car.
    EXPECT_EQ(*world.back().speed, 0) << world.back().line;
    EXPECT_NEAR(*world.back().x, sim::world().x, 0.001);
}

}  // namespace
