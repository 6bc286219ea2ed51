// A fresh simulated board with a trace, and the daemon's globals back at their
// process-start values, so each test sets a model up as the daemon does once.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actuation/gpio_common.h"
#include "actuation/gpio_pwm_carship.h"
#include "actuation/gpio_pwm_ptz.h"
#include "actuation/gpio_pwm_tank0202.h"
#include "cloud/request.h"
#include "common/config.h"
#include "common/log.h"
#include "platform/sim.h"
#include "support/sim_root.h"

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimRoot::reset_globals();
        dir_.reset_sim();
    }

    void TearDown() override
    {
        my_log_close();
        sim::reset({});
    }

    // Index of the next trace event, to look only at what follows.
    size_t mark() const { return dir_.trace().size(); }

    std::vector<std::string> calls_since(size_t from) const { return trace_compact(trace_since(dir_.trace(), from)); }

    std::string trace_path() const { return dir_.trace_path(); }

    // Opens the daemon's log under the temporary root.
    void open_log() { ASSERT_TRUE(dir_.open_log()); }

    // Messages of the log lines that follow "] " (the level tag), in order.
    std::vector<std::string> log_messages() const { return dir_.log_messages(); }

    SimRoot dir_;
};
