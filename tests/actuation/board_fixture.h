// A fresh simulated board with a trace and the daemon's globals at their process-start
// values, so each test sets a model up as the daemon does once.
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
#include "support/part_test.h"

class BoardTest : public PartTest {
protected:
    // The log stays closed unless a test opens it.
    BoardTest() : PartTest(Start{.log = false}) {}

    // Index of the next trace event, to look only at what follows.
    size_t mark() const { return root.trace().size(); }

    std::vector<std::string> calls_since(size_t from) const { return trace_compact(trace_since(root.trace(), from)); }

    std::string trace_path() const { return root.trace_path(); }

    // Opens the daemon's log under the temporary root.
    void open_log() { ASSERT_TRUE(root.open_log()); }

    // Messages of the log lines that follow "] " (the level tag), in order.
    std::vector<std::string> log_messages() const { return root.log_messages(); }
};
