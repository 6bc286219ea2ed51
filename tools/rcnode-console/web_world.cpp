/*
 * Keeps a bounded queue of poses from the trace and serves it as JSON, whole or only the part not
 * yet sent. apply() appends a pose and counts it in fresh_, prune() drops old ones from the front,
 * and take_new() sends the last fresh_ points and resets the count. fresh_ must never exceed the
 * queue's size, because take_new() subtracts it from that size. full_json() leaves the count
 * alone, so its points still come out of the next take_new().
 */
#include "web_world.h"

#include <cmath>

#include <cjson/cJSON.h>

#include "common/json.h"
#include "web_server.h"

namespace console::web {

bool WorldTrack::apply(const TraceEvent& ev)
{
    if (ev.op != trace_op::kWorld || !ev.x || !ev.y || !ev.heading || !ev.speed)
        return false;
    Point p{ev.t, *ev.x, *ev.y, *ev.heading, *ev.speed, ev.volts.value_or(NAN), ev.amps.value_or(NAN)};
    // Volts and amps are not checked, since NaN is their mark for a missing value.
    for (double v : {p.t, p.x, p.y, p.heading, p.speed}) {
        if (!std::isfinite(v))
            return false;
    }
    if (ev.pan && ev.tilt && std::isfinite(*ev.pan) && std::isfinite(*ev.tilt)) {
        p.head = true;
        p.pan = *ev.pan;
        p.tilt = *ev.tilt;
    }
    points_.push_back(p);
    if (fresh_ < points_.size())
        ++fresh_;
    while (points_.size() > kPointsMax)
        points_.pop_front();
    if (fresh_ > points_.size())
        fresh_ = points_.size();
    return true;
}

void WorldTrack::clear()
{
    points_.clear();
    fresh_ = 0;
}

bool WorldTrack::prune(double now)
{
    bool gone = false;
    // With now at 100, a point at 40 stays and one at 39.9 goes. The scan stops at the first point
    // young enough.
    while (points_.size() > 1 && points_.front().t < now - kWindowS) {
        points_.pop_front();
        gone = true;
    }
    if (fresh_ > points_.size())
        fresh_ = points_.size();
    return gone;
}

std::string WorldTrack::full_json(double now) const { return json(true, 0, now); }

std::string WorldTrack::take_new(double now)
{
    // With 5 points and fresh_ at 2, from is 3, so the points at 3 and 4 are sent.
    std::string out = json(false, points_.size() - fresh_, now);
    fresh_ = 0;
    return out;
}

// {"full":…,"now":…,"window":60,"points":[{"t","x","y","heading","speed","volts","amps"(,"pan","tilt")}]}:
// now is the trace's clock, so that the page drops points by its age as the console does.
std::string WorldTrack::json(bool full, size_t from, double now) const
{
    JsonPtr o(cJSON_CreateObject());
    cJSON_AddBoolToObject(o.get(), "full", full);
    cJSON_AddNumberToObject(o.get(), "now", now);
    cJSON_AddNumberToObject(o.get(), "window", kWindowS);
    cJSON* list = cJSON_AddArrayToObject(o.get(), "points");
    for (size_t i = from; i < points_.size(); ++i) {
        const Point& p = points_[i];
        cJSON* j = cJSON_CreateObject();
        cJSON_AddNumberToObject(j, "t", p.t);
        cJSON_AddNumberToObject(j, "x", p.x);
        cJSON_AddNumberToObject(j, "y", p.y);
        cJSON_AddNumberToObject(j, "heading", p.heading);
        cJSON_AddNumberToObject(j, "speed", p.speed);
        // cJSON writes a NaN as null: a line without the pack's numbers.
        cJSON_AddNumberToObject(j, "volts", p.volts);
        cJSON_AddNumberToObject(j, "amps", p.amps);
        if (p.head) {
            cJSON_AddNumberToObject(j, "pan", p.pan);
            cJSON_AddNumberToObject(j, "tilt", p.tilt);
        }
        // The list takes ownership of j, and o frees the whole tree.
        cJSON_AddItemToArray(list, j);
    }
    return print(o.get());
}

}  // namespace console::web
