// A temporary root with an open log, a fresh simulated board with a trace, and the
// identity and model globals at their process-start values.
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
#include "support/tempdir.h"
#include "support/trace.h"

class IdentityTest : public ::testing::Test {
public:
    void SetUp() override
    {
        Settings s;
        s.root = root_.path();
        s.startup_pause_s = 0;
        config_set(s);
        ASSERT_EQ(logconf_create(), 0);
        ASSERT_EQ(logprject_Init(), 0);
        platform::SimOptions options;
        options.trace_path = root_.file("trace.jsonl");
        sim::reset(options);
        reset_globals();
    }

    void TearDown() override { my_log_close(); }

    // As at process start, before the next Device_File_Init.
    static void reset_globals()
    {
        gpioCount = 0;
        gpio_softpwmCount = 0;
        AppExit_pin_pwm = 0;
        device_name_exists = false;
        std::memset(TOPIC_middle, 0, sizeof TOPIC_middle);
        std::memset(TOPIC2_middle, 0, sizeof TOPIC2_middle);
        std::memset(TOPIC3_middle, 0, sizeof TOPIC3_middle);
    }

    std::string log() const { return root_.read("log/log.log"); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

    int reboots() const
    {
        int n = 0;
        for (const TraceEvent& e : trace_ops(read_trace(root_.file("trace.jsonl")), "shell"))
            n += e.command == "sudo reboot";
        return n;
    }

    TempDir root_;
};
