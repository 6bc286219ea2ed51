// Every model of the record, every drive mode and val, from several starting states,
// through the control unit as a command takes it: after each command a drive output is
// either as it was or exactly what the command's row gives from rest (with the same
// remembered turn or direction), and a direction never stands with a duty that no row
// pairs it with. Outputs the drive does not write never change. A new model row is
// checked here without a new test.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "actuation/control.h"
#include "actuation/models.h"
#include "model_keys.h"
#include "platform/sim.h"
#include "support/control_api.h"
#include "support/part_test.h"

namespace {

struct Out {
    int pin;
    bool pwm;  // hardware PWM value, else the level
};

// The drive's outputs as the record means them: directions and duties go together (a
// direction is only safe with its own duty), every other drive output stands alone.
struct Groups {
    std::vector<Out> coupled;
    std::vector<Out> single;
    std::vector<int> others;  // plain outputs the drive does not write
};

Groups groups_of(const ModelProfile& m)
{
    Groups g;
    for (const OutputMeaning& o : m.meanings) {
        switch (o.kind) {
        case OutputKind::DirectedDuty: g.coupled.push_back({o.pin, true}), g.coupled.push_back({o.pin2, false}); break;
        case OutputKind::Motor: g.coupled.push_back({o.pin, false}), g.coupled.push_back({o.pin2, false}); break;
        case OutputKind::DutyPair: g.coupled.push_back({o.pin, true}), g.coupled.push_back({o.pin2, true}); break;
        case OutputKind::Pulse:
        case OutputKind::PulseForwardUp:
        case OutputKind::Steering:
        case OutputKind::Servo270: g.single.push_back({o.pin, true}); break;
        default: break;
        }
    }
    for (int32_t p : m.outputs.pins()) {
        if (!drive_writes(m, p))
            g.others.push_back(p);
    }
    return g;
}

int value_of(const Out& o) { return o.pwm ? sim::pin(o.pin).pwm_value : sim::pin(o.pin).level; }

struct State {
    std::vector<int> coupled;
    std::vector<int> single;  // one per single output
    std::vector<int> others;
};

State snapshot(const Groups& g)
{
    State s;
    for (const Out& o : g.coupled)
        s.coupled.push_back(value_of(o));
    for (const Out& o : g.single)
        s.single.push_back(value_of(o));
    for (int p : g.others)
        s.others.push_back(sim::pin(p).level);
    return s;
}

std::string text(const std::vector<int>& v)
{
    std::string t;
    for (int x : v)
        t += (t.empty() ? "" : ",") + std::to_string(x);
    return "(" + t + ")";
}

struct Command {
    uint8_t mode;
    uint8_t val;
};

const uint8_t kModes[] = {0, 1, 2, 3, 4, 5, 255};

class DriveProperty : public PartTest, public ::testing::WithParamInterface<std::string> {
protected:
    DriveProperty() : PartTest(Start{.log = false, .board = false}) {}

    const ModelProfile& model() const { return *model_by_key(GetParam().c_str()); }

    // A fresh machine: set up, brought to rest by the watchdog, then these commands.
    void start_from(const std::vector<Command>& commands, bool rest_after = false)
    {
        SimRoot::reset_globals();
        sim::reset();  // no trace: a few hundred thousand commands
        model().setup();
        watchdog_stop();
        for (const Command& c : commands)
            command(c);
        if (rest_after)
            watchdog_stop();
    }

    static void command(const Command& c)
    {
        const uint8_t triple[3] = {0, c.mode, c.val};
        control::command(triple);
    }

    // The stop rests the outputs; a remembered turn or track direction stays.
    static void watchdog_stop()
    {
        control_api::set_ticks(4);
        control::tick();
    }
};

TEST_P(DriveProperty, EveryCommandGivesItsRowOrNothing)
{
    const ModelProfile& m = model();
    const Groups g = groups_of(m);

    // The starting states: rest, after the weakest and the strongest moving val of each
    // mode, standing in a dead band, after a turn, a drive after a turn, a turn after a
    // reverse.
    auto hi = [&](int mode) { return static_cast<uint8_t>(m.val_range ? m.val_range(mode).hi : 0); };
    auto lo = [&](int mode) { return static_cast<uint8_t>(m.val_range ? m.val_range(mode).lo : 0); };
    std::map<std::string, std::vector<Command>> starts = {
        {"rest", {}},
        {"dead band", {{1, 1}}},
        {"turn then drive", {{3, hi(3)}, {1, hi(1)}}},
        {"reverse then turn", {{2, hi(2)}, {4, hi(4)}}},
    };
    for (uint8_t mode = 1; mode <= 4; ++mode) {
        starts["mode " + std::to_string(mode) + " strongest"] = {{mode, hi(mode)}};
        starts["mode " + std::to_string(mode) + " weakest"] = {{mode, lo(mode)}};
    }

    // What a row gives, and the directions with duties that rows give.
    std::set<std::vector<int>> paired;
    struct Reached {
        std::string where;
        std::vector<int> coupled;
    };
    std::vector<Reached> reached;

    for (const auto& [name, commands] : starts) {
        start_from(commands);
        const State before = snapshot(g);
        reached.push_back({name, before.coupled});
        start_from(commands, true);
        paired.insert(snapshot(g).coupled);
        for (uint8_t mode : kModes) {
            for (int v = 0; v <= 255; ++v) {
                const Command c{mode, static_cast<uint8_t>(v)};
                const std::string where = name + ", then mode " + std::to_string(mode) + " val " + std::to_string(v);
                start_from(commands);
                command(c);
                const State after = snapshot(g);
                if (after.coupled == before.coupled && after.single == before.single && after.others == before.others)
                    continue;
                // The row: the same command from rest, with what the start left remembered.
                start_from(commands, true);
                command(c);
                const State row = snapshot(g);
                paired.insert(row.coupled);
                reached.push_back({where, after.coupled});

                EXPECT_EQ(after.others, before.others) << where << ": an output the drive does not write changed";
                EXPECT_TRUE(after.coupled == before.coupled || after.coupled == row.coupled)
                    << where << ": directions and duties " << text(after.coupled) << ", before " << text(before.coupled)
                    << ", the row " << text(row.coupled);
                for (size_t i = 0; i < g.single.size(); ++i) {
                    EXPECT_TRUE(after.single[i] == before.single[i] || after.single[i] == row.single[i])
                        << where << ": pin " << g.single[i].pin << " at " << after.single[i] << ", before "
                        << before.single[i] << ", the row " << row.single[i];
                }
                if (::testing::Test::HasFailure())
                    return;
            }
        }
    }
    for (const Reached& r : reached) {
        EXPECT_TRUE(paired.count(r.coupled))
            << r.where << ": directions and duties " << text(r.coupled) << " that no row pairs";
    }
}

// Every row of the record, by its key.
INSTANTIATE_TEST_SUITE_P(Models, DriveProperty, ::testing::ValuesIn(model_keys()),
                         [](const auto& info) { return "Model" + info.param; });

}  // namespace
