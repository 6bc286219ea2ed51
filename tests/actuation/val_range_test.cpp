// The vals each model's drive mode moves with (what the console limits its magnitude to),
// checked against the drive functions themselves on the simulated board.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "actuation/models.h"
#include "board_fixture.h"

namespace {

struct RangeCase {
    uint16_t code;
    int mode;
    int lo, hi;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.code << " mode " << c.mode; }

class ValRangeTest : public BoardTest, public ::testing::WithParamInterface<RangeCase> {
protected:
    // The two PWM channels and the soft-PWM pin after the model's set-up and stop and, with
    // a val, one drive command of the mode.
    std::array<int, 3> outputs_after(const ModelProfile& m, int mode, int val)
    {
        SimRoot::reset_globals();
        sim::reset({});
        m.setup();
        m.stop();
        if (val >= 0) {
            const uint8_t triple[3] = {0, static_cast<uint8_t>(mode), static_cast<uint8_t>(val)};
            m.drive(triple);
        }
        return {sim::pin(21).pwm_value, sim::pin(2).pwm_value, sim::pin(27).soft_value};
    }
};

TEST_P(ValRangeTest, LoAndHiMoveTheOutputAndTheirNeighboursDoNot)
{
    const RangeCase& c = GetParam();
    const ModelProfile* m = model_by_code(c.code);
    ASSERT_TRUE(m && m->val_range);
    const ValRange r = m->val_range(c.mode);
    EXPECT_EQ(r.lo, c.lo);
    EXPECT_EQ(r.hi, c.hi);
    // Val 1 is at rest in every table whose range starts higher; past the last row the
    // channel keeps what the stop wrote.
    const auto rest = outputs_after(*m, c.mode, 1);
    const auto stopped = outputs_after(*m, c.mode, -1);
    if (r.lo > 1) {
        EXPECT_NE(outputs_after(*m, c.mode, r.lo), rest) << "lo " << r.lo;
        EXPECT_EQ(outputs_after(*m, c.mode, r.lo - 1), rest) << "lo - 1";
    } else {
        EXPECT_NE(rest, stopped) << "val 1";
    }
    EXPECT_NE(outputs_after(*m, c.mode, r.hi), r.lo > 1 ? rest : stopped) << "hi " << r.hi;
    if (r.hi < 255) {
        EXPECT_EQ(outputs_after(*m, c.mode, r.hi + 1), stopped) << "hi + 1";
    }
}

// The boat's turn modes only latch (checked in the table below, not by output).
INSTANTIATE_TEST_SUITE_P(
    Models, ValRangeTest,
    ::testing::Values(RangeCase{101, 1, 50, 200}, RangeCase{101, 2, 50, 200}, RangeCase{101, 3, 45, 120},
                      RangeCase{101, 4, 45, 120}, RangeCase{102, 1, 50, 200}, RangeCase{102, 2, 50, 200},
                      RangeCase{102, 3, 45, 120}, RangeCase{102, 4, 45, 120}, RangeCase{202, 1, 50, 200},
                      RangeCase{202, 2, 50, 200}, RangeCase{202, 3, 25, 175}, RangeCase{202, 4, 25, 175},
                      RangeCase{301, 1, 51, 200}, RangeCase{301, 2, 51, 200}, RangeCase{401, 1, 1, 255},
                      RangeCase{401, 2, 1, 255}, RangeCase{401, 3, 1, 255}, RangeCase{401, 4, 1, 255}));

TEST(ValRange, TheBoatsTurnsLatchOnAnyValButZeroAndTank0201HasNoDrive)
{
    for (int mode : {3, 4}) {
        const ValRange r = model_by_code(301)->val_range(mode);
        EXPECT_EQ(r.lo, 1);
        EXPECT_EQ(r.hi, 255);
    }
    EXPECT_EQ(model_by_code(201)->val_range, nullptr);
    EXPECT_EQ(model_by_code(201)->drive, nullptr);
}

}  // namespace
