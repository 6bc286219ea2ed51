// A fresh simulated board with a trace, an open log under a temporary root, and the
// model and watchdog globals at their process-start values.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actuation/gpio_common.h"
#include "actuation/models.h"
#include "common/config.h"
#include "common/delay.h"
#include "common/log.h"
#include "platform/sim.h"
#include "support/tempdir.h"
#include "support/trace.h"

class AppTest : public ::testing::Test {
public:
    void SetUp() override
    {
        Settings s;
        s.root = dir_.path();
        config_set(s);
        ASSERT_EQ(logconf_create(), 0);
        ASSERT_EQ(logprject_Init(), 0);
        platform::SimOptions options;
        options.trace_path = dir_.file("trace.jsonl");
        sim::reset(options);
        gpioCount = 0;
        gpio_softpwmCount = 0;
        AppExit_pin_pwm = 0;
        gPwmCount = 0;
    }

    void TearDown() override { my_log_close(); }

    void set_up_model(int index) { model_by_index(index)->setup(); }

    std::vector<TraceEvent> trace() const { return read_trace(dir_.file("trace.jsonl")); }
    std::string log() const { return dir_.read("log/log.log"); }

    // Stops of car 0101 since event index `from`: its stop begins with pin 21 to 75.
    int stops_since(size_t from) const
    {
        int n = 0;
        for (const TraceEvent& e : trace_since(trace(), from))
            n += e.op == "pwmWrite" && e.pin == 21 && e.value == 75;
        return n;
    }

    TempDir dir_;
};
