// The simulated machine's way as the dashboard's top view gets it: the world lines of the
// trace (RCNODE_SIM_WORLD=on), the path of the last minute kept, the new poses handed on.
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "platform/trace.h"

namespace console::web {

class WorldTrack {
public:
    static constexpr double kWindowS = 60;  // the path the top view draws
    static constexpr size_t kPointsMax = 2000;  // world lines come at most twice a second

    struct Point {
        double t, x, y, heading, speed, volts, amps;
        bool head = false;  // the pan-tilt head: its angles
        double pan = 0, tilt = 0;
    };

    // A world line of the trace; other events are not looked at. False when it was none.
    bool apply(const TraceEvent& ev);
    // The trace began again: a new machine at its origin.
    void clear();
    // Points older than the window before `now` (the trace's clock) go; the newest pose
    // stays, where the machine stands. True when any went.
    bool prune(double now);

    bool empty() const { return points_.empty(); }
    const std::deque<Point>& points() const { return points_; }

    // The page's "world" event: {"full":true,...} with the path of the window (a page that
    // opens, or the trace began again), else the points since the last take_new().
    std::string full_json(double now) const;
    std::string take_new(double now);
    bool has_new() const { return fresh_ > 0; }

private:
    std::string json(bool full, size_t from, double now) const;

    std::deque<Point> points_;
    size_t fresh_ = 0;  // the newest points not yet handed on
};

}  // namespace console::web
