// A fresh simulated board with a trace, and the actuation globals back at their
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
#include "support/tempdir.h"
#include "support/trace.h"

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::SimOptions options;
        options.trace_path = dir_.file("trace.jsonl");
        sim::reset(options);
        gpioCount = 0;
        gpio_softpwmCount = 0;
        AppExit_pin_pwm = 0;
        count_mode = 0;
        modecount = 0;
        val_change = 90;
        val_up_down = 90;
        shot_speed_value = 0.7;
    }

    void TearDown() override
    {
        my_log_close();
        sim::reset({});
    }

    // Index of the next trace event, to look only at what follows.
    size_t mark() const { return read_trace(trace_path()).size(); }

    std::vector<std::string> calls_since(size_t from) const
    {
        return trace_compact(trace_since(read_trace(trace_path()), from));
    }

    std::string trace_path() const { return dir_.file("trace.jsonl"); }

    // Opens the daemon's log under the temporary root.
    void open_log()
    {
        Settings s;
        s.root = dir_.path();
        config_set(s);
        ASSERT_EQ(logconf_create(), 0);
        ASSERT_EQ(logprject_Init(), 0);
    }

    // Messages of the log lines that follow "] " (the level tag), in order.
    std::vector<std::string> log_messages() const
    {
        std::vector<std::string> out;
        const std::string text = read_file(dir_.file("log/log.log"));
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            const size_t tag = line.find("] ");
            if (tag != std::string::npos) out.push_back(line.substr(tag + 2));
            start = end + 1;
        }
        return out;
    }

    TempDir dir_;
};
