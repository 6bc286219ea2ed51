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
#include "identity/file_helpers.h"
#include "identity/id_backup.h"
#include "identity/id_check.h"
#include "identity/fileopen.h"
#include "identity/judg.h"
#include "platform/sim.h"
#include "support/part_test.h"

class IdentityTest : public PartTest {
public:
    // No start-up pause after the ID is read: the tests wait for nothing.
    IdentityTest() : PartTest(Start{.settings = no_pause()}) {}

    std::string log() const { return root.log(); }
    bool logged(const std::string& text) const { return root.logged(text); }

    int reboots() const
    {
        int n = 0;
        for (const TraceEvent& e : trace_ops(root.trace(), "shell"))
            n += e.command == "sudo reboot";
        return n;
    }

private:
    static Settings no_pause()
    {
        Settings s;
        s.startup_pause_s = 0;
        return s;
    }
};
