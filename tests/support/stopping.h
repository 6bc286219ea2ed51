// The watchdog in metres: a model driven at full, then its link cut, on the simulated
// world. The whole-daemon test and the stopping benchmark (bench/stopping_bench.cpp) share it.
//
//   StopRun r = drive_then_cut(*model_by_key("0101"), LinkCut::Publisher, 2.0);
//   if (r.stood) ... r.after_s, r.after_m
//   Coast c = coast_after_stop(*model_by_key("0101"), 2.0);  // the world alone
#pragma once

#include <string>
#include <vector>

#include "actuation/models.h"

enum class LinkCut {
    Publisher,  // the app stops publishing
    Broker,  // the broker dies (SIGKILL) right after the last command
};

// The commands (protocol texts) that drive the model at full straight ahead: the strongest
// val of each drive mode that moves forward, or the pin commands of tank 0201's tracks.
std::vector<std::string> full_ahead(const ModelProfile& model);

struct StopRun {
    bool stood = false;  // a world line at standstill after the last command
    double after_s = 0;  // from the last command's publish to standstill
    double after_m = 0;  // path travelled meanwhile
    double speed_mps = 0;  // at the last command
    std::string why;  // what went wrong, when nothing was measured
};

// Starts a broker and the daemon (RCNODE_SIM_WORLD=on) for the model, publishes
// full_ahead every 50 ms for drive_s, cuts the link and reads the trace.
StopRun drive_then_cut(const ModelProfile& model, LinkCut cut, double drive_s);

struct Coast {
    double s = 0;  // from the stop function to standstill
    double m = 0;
};

// The same drive in the world alone under a test clock, then the model's stop at once:
// what the machine itself adds after its outputs come to rest.
Coast coast_after_stop(const ModelProfile& model, double drive_s);
