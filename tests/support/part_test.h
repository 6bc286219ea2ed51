// The base of the in-process tests of the daemon's parts. Each test starts with the
// daemon's globals at their process-start values and a temporary root; as the derived
// fixture asks, the log open under it and a fresh simulated board tracing into it. Each
// ends with the log closed, a blank board and the globals reset again, so what one test
// left set cannot reach the next.
//
//   class MyTest : public PartTest {};                        // log and board
//   class Quiet : public PartTest {
//       Quiet() : PartTest(Start{.log = false}) {}            // board only
//   };
//   TEST_F(MyTest, X) { ...; EXPECT_TRUE(root.logged("...")); trace_compact(root.trace()); }
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "common/config.h"
#include "platform/backend.h"
#include "support/sim_root.h"

class PartTest : public ::testing::Test {
public:
    struct Start {
        bool log = true;  // open <root>/log/log.log, these settings in force
        Settings settings{};
        bool board = true;  // a fresh sim board, its trace in <root>/trace.jsonl
        platform::SimOptions sim{};
    };

    PartTest() = default;
    explicit PartTest(Start start) : start_(std::move(start)) {}

    void SetUp() override;
    void TearDown() override;

    SimRoot root;

private:
    Start start_;
};
