// A fresh simulated board with a trace, an open log under a temporary root, and the
// daemon's globals at their process-start values.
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
#include "support/part_test.h"

class AppTest : public PartTest {
public:
    void set_up_model(int index) { model_by_index(index)->setup(); }

    std::vector<TraceEvent> trace() const { return root.trace(); }
    std::string log() const { return root.log(); }

    // Stops of car 0101 since event index `from`: its stop begins with pin 21 to 75.
    int stops_since(size_t from) const
    {
        int n = 0;
        for (const TraceEvent& e : trace_since(trace(), from))
            n += e.op == "pwmWrite" && e.pin == 21 && e.value == 75;
        return n;
    }
};
