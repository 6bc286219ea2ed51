// A temporary root with an open log, a fresh simulated board with a trace, and the
// daemon's globals at their process-start values.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "actuation/gpio_common.h"
#include "common/config.h"
#include "common/log.h"
#include "identity/device_change.h"
#include "identity/fileopen.h"
#include "identity/judg.h"
#include "platform/sim.h"
#include "support/sim_root.h"

class IdentityTest : public ::testing::Test {
public:
    void SetUp() override
    {
        SimRoot::reset_globals();
        Settings s;
        s.startup_pause_s = 0;
        ASSERT_TRUE(root_.open_log(s));
        root_.reset_sim();
    }

    void TearDown() override { my_log_close(); }

    std::string log() const { return root_.log(); }
    bool logged(const std::string& text) const { return root_.logged(text); }

    int reboots() const
    {
        int n = 0;
        for (const TraceEvent& e : trace_ops(root_.trace(), "shell"))
            n += e.command == "sudo reboot";
        return n;
    }

    SimRoot root_;
};
