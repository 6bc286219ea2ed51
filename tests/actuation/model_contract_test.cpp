// What every row of the model record promises, checked over all_models(): a new row is
// checked here without a new test. Set-up leaves every output at the model's rest; from any
// state a drive or pin command reaches, the stop brings every output back to it; the val
// range that the console and the dashboard offer is what the drive table moves.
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

// Every output a model can have: its plain outputs, its soft-PWM pins and both hardware
// PWM channels.
using Board = std::map<std::string, int>;

Board board_of(const ModelProfile& m)
{
    Board b;
    for (int32_t p : m.outputs.pins())
        b["level " + std::to_string(p)] = sim::pin(p).level;
    for (int32_t p : m.soft_pwm.pins())
        b["soft " + std::to_string(p)] = sim::pin(p).soft_value;
    for (int p : {21, 2})
        b["pwm " + std::to_string(p)] = sim::pin(p).pwm_value;
    return b;
}

// What the outputs do, as the record means them: a directed duty drives by 1000 - duty with
// its direction high, by the duty with it low, so that standing still reads the same
// whichever way the direction pin points.
Board effect_of(const ModelProfile& m, Board b)
{
    // Motors on direction levels run on the duty pair: at a duty of 0 their levels drive nothing.
    for (const OutputMeaning& d : m.meanings) {
        if (d.kind != OutputKind::DutyPair || b["pwm " + std::to_string(d.pin)] > 0 ||
            b["pwm " + std::to_string(d.pin2)] > 0)
            continue;
        for (const OutputMeaning& o : m.meanings) {
            if (o.kind == OutputKind::Motor)
                b["level " + std::to_string(o.pin)] = b["level " + std::to_string(o.pin2)] = 0;
        }
    }
    for (const OutputMeaning& o : m.meanings) {
        if (o.kind != OutputKind::DirectedDuty)
            continue;
        const std::string duty = "pwm " + std::to_string(o.pin);
        const std::string direction = "level " + std::to_string(o.pin2);
        const int d = b[duty];
        b["drive " + std::to_string(o.pin)] = b[direction] ? 1000 - d : d;
        b.erase(duty);
        b.erase(direction);
    }
    return b;
}

// The outputs a model's stop writes, by their key in Board.
std::set<std::string> stop_writes(const std::vector<sim::OutputCall>& calls)
{
    std::set<std::string> keys;
    for (const sim::OutputCall& c : calls) {
        const std::string op = c.op;
        const std::string kind = op == "digitalWrite" ? "level " : op == "softPwmWrite" ? "soft " : "pwm ";
        keys.insert(kind + std::to_string(c.pin));
    }
    return keys;
}

struct Command {
    bool pin;  // a pin command (mode is the pin, val the level), else a drive command
    uint8_t mode;
    uint8_t val;
};

class ModelContract : public PartTest, public ::testing::WithParamInterface<std::string> {
protected:
    ModelContract() : PartTest(Start{.log = false, .board = false}) {}

    const ModelProfile& model() const { return *model_by_key(GetParam().c_str()); }

    void fresh()
    {
        SimRoot::reset_globals();
        sim::reset();
        model().setup();
    }

    static void run(const Command& c)
    {
        if (c.pin) {
            control::pin(c.mode, c.val);
        } else {
            const uint8_t triple[3] = {0, c.mode, c.val};
            control::command(triple);
        }
    }

    static void stop()
    {
        control_api::set_ticks(4);
        control::tick();
    }

    // The model's rest: set up, then stopped; and what its stop writes.
    Board rest(std::set<std::string>* written = nullptr)
    {
        fresh();
        sim::record_outputs(true);
        stop();
        const std::set<std::string> keys = stop_writes(sim::take_outputs());
        sim::record_outputs(false);
        if (written)
            *written = keys;
        return board_of(model());
    }

    // The vals a drive mode offers.
    ValRange range(int mode) const { return model().val_range ? model().val_range(mode) : ValRange{}; }
};

TEST_P(ModelContract, SetUpLeavesEveryOutputAtRest)
{
    const ModelProfile& m = model();
    std::set<std::string> stopped;
    const Board at_rest = rest(&stopped);
    fresh();
    EXPECT_EQ(control_api::model_code(), m.code);
    const Board set_up = board_of(m);
    for (const auto& [output, value] : set_up) {
        if (!stopped.count(output))
            continue;  // the stop leaves it where it is (the pan-tilt head's servos)
        // A hardware PWM channel may wait for its first pulse until the first stop.
        const bool no_pulse_yet = output.rfind("pwm ", 0) == 0 && value == -1;
        EXPECT_TRUE(value == at_rest.at(output) || no_pulse_yet)
            << output << " is " << value << " after set-up, " << at_rest.at(output) << " at rest";
    }
    for (int32_t p : m.outputs.pins())
        EXPECT_EQ(sim::pin(p).mode, 1) << "pin " << p << " is not an output";
    for (int32_t p : m.soft_pwm.pins())
        EXPECT_EQ(sim::pin(p).soft_range, 100) << "pin " << p << " runs no soft PWM";
    if (m.pwm_range) {
        for (int p : {21, 2})
            EXPECT_EQ(sim::pin(p).pwm_range, static_cast<int>(m.pwm_range)) << "pwm " << p;
    }
}

TEST_P(ModelContract, TheStopBringsEveryReachedStateBackToRest)
{
    const ModelProfile& m = model();
    std::set<std::string> stopped;
    const Board at_rest = rest(&stopped);
    // Outputs a command may leave where it put them: only those of a model whose commands
    // never bring them to rest (the pan-tilt head holds its angles).
    const bool holds = m.drive && m.drive_rest_mode == 0 && m.turn_rest_mode == 0;

    std::vector<std::vector<Command>> reached;
    for (uint8_t mode = 1; mode <= 4; ++mode) {
        const ValRange r = range(mode);
        for (int v : {0, 1, r.lo, (r.lo + r.hi) / 2, r.hi, 255})
            reached.push_back({{false, mode, static_cast<uint8_t>(v)}});
        // A turn or a reverse remembered, then a drive.
        reached.push_back({{false, mode, static_cast<uint8_t>(r.hi)}, {false, 1, static_cast<uint8_t>(range(1).hi)}});
        reached.push_back({{false, 2, static_cast<uint8_t>(range(2).hi)}, {false, mode, static_cast<uint8_t>(r.hi)}});
    }
    for (int p = 0; p <= 40; ++p)
        reached.push_back({{true, static_cast<uint8_t>(p), 1}});

    for (const std::vector<Command>& commands : reached) {
        fresh();
        stop();
        for (const Command& c : commands)
            run(c);
        const Board moved = board_of(m);
        stop();
        const Board after = board_of(m);
        const std::string what = std::string(commands.back().pin ? "pin " : "mode ") +
                                 std::to_string(commands.back().mode) + " val " + std::to_string(commands.back().val) +
                                 " (" + std::to_string(commands.size()) + " commands)";
        for (const auto& [output, value] : after) {
            if (stopped.count(output)) {
                EXPECT_EQ(value, at_rest.at(output)) << output << " after " << what;
            } else if (!holds) {
                EXPECT_EQ(moved.at(output), at_rest.at(output))
                    << output << ": moved by " << what << " and left there by the stop";
            }
        }
    }
}

// From rest, a val below the offered range leaves the outputs at rest, every val of it
// moves an output (or, for a turn that only latches, changes the drive that follows), and
// a val above it changes nothing.
TEST_P(ModelContract, TheOfferedRangeIsWhatTheTableMoves)
{
    const ModelProfile& m = model();
    if (!m.drive) {
        EXPECT_EQ(m.val_range, nullptr) << "a range offered for a model that takes no drive command";
        return;
    }
    ASSERT_NE(m.val_range, nullptr) << "a drive without the range the console offers";
    const Board at_rest = effect_of(m, rest());
    const uint8_t probe_mode = 1;
    const uint8_t probe_val = static_cast<uint8_t>(range(1).hi);
    // The drive function itself, not the control unit: the unit refuses what the range
    // leaves out, so only the table can say whether the range is right.
    auto drive = [&](uint8_t mode, uint8_t val) {
        const uint8_t triple[3] = {0, mode, val};
        m.drive(triple);
    };
    auto after = [&](uint8_t mode, int val, bool probe) {
        fresh();
        stop();
        drive(mode, static_cast<uint8_t>(val));
        if (probe)
            drive(probe_mode, probe_val);
        return effect_of(m, board_of(m));
    };
    fresh();
    stop();
    drive(probe_mode, probe_val);
    const Board probed = effect_of(m, board_of(m));

    for (uint8_t mode = 1; mode <= 4; ++mode) {
        const ValRange r = range(mode);
        ASSERT_LE(r.lo, r.hi) << "mode " << int(mode) << " offers no val";
        for (int v = 0; v <= 255; ++v) {
            const std::string what = "mode " + std::to_string(mode) + " val " + std::to_string(v) + " offered " +
                                     std::to_string(r.lo) + "-" + std::to_string(r.hi);
            const bool moves = after(mode, v, false) != at_rest;
            const bool latches = after(mode, v, true) != probed;
            if (v < r.lo)
                EXPECT_FALSE(moves) << what;
            else if (v <= r.hi)
                EXPECT_TRUE(moves || latches) << what;
            else
                EXPECT_FALSE(moves || latches) << what;
        }
    }
}

// Every row of the record, by its key.
INSTANTIATE_TEST_SUITE_P(Models, ModelContract, ::testing::ValuesIn(model_keys()),
                         [](const auto& info) { return "Model" + info.param; });

}  // namespace
