// The daemon on the simulated world: after the last command every machine stands still
// within the watchdog's half second plus the coast that its own body adds once its outputs
// are at rest (measured on the world alone).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "actuation/models.h"
#include "support/stopping.h"

namespace {

class StandsStill : public ::testing::TestWithParam<const char*> {};

TEST_P(StandsStill, WithinTheWatchdogAndItsOwnCoastAfterTheLastCommand)
{
    const ModelProfile& m = *model_by_key(GetParam());
    const StopRun run = drive_then_cut(m, LinkCut::Publisher, 1.0);
    ASSERT_TRUE(run.stood) << run.why;
    EXPECT_GT(run.speed_mps, 0.2) << "it never drove";
    // The outputs keep driving until the watchdog's stop on its fifth 100 ms tick, about
    // 0.45 s after the last command; from there the world alone says how long it coasts.
    const Coast coast = coast_after_stop(m, 1.0 + 0.45);
    std::printf("model %s: still %.3f s and %.3f m after the last command; coast %.3f s, %.3f m\n", m.key,
                run.after_s, run.after_m, coast.s, coast.m);
    EXPECT_GE(run.after_s, coast.s + 0.35);
    EXPECT_LE(run.after_s, coast.s + 0.75);  // the stop's tick and the world's 100 ms step, with some slack
}

INSTANTIATE_TEST_SUITE_P(Models, StandsStill, ::testing::Values("0101", "0102", "0201", "0202", "0301"),
                         [](const auto& info) { return std::string("model_") + info.param; });

}  // namespace
