// The world event of the dashboard's top view: the path of the last minute from the
// trace's world lines, and the new poses handed on once each.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/json.h"
#include "web_world.h"

using console::web::WorldTrack;

namespace {

std::string world_line(double t, double x, const char* extra = "")
{
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  R"({"t":%.3f,"op":"world","x":%.3f,"y":0.1,"heading":12.5,"speed":1.5,"volts":12.3,"amps":4.2%s})", t,
                  x, extra);
    return buf;
}

bool feed(WorldTrack& w, const std::string& line)
{
    std::optional<TraceEvent> ev = parse_trace_line(line);
    return ev && w.apply(*ev);
}

// The times of an event's points, and whether it was a whole path.
std::vector<double> point_times(const std::string& json, bool& full)
{
    JsonPtr o(cJSON_Parse(json.c_str()));
    full = cJSON_IsTrue(cJSON_GetObjectItem(o.get(), "full"));
    std::vector<double> out;
    const cJSON* p = nullptr;
    cJSON_ArrayForEach(p, cJSON_GetObjectItem(o.get(), "points"))
        out.push_back(cJSON_GetObjectItem(p, "t")->valuedouble);
    return out;
}

struct WindowCase {
    const char* name;
    std::vector<double> at;  // the world lines' times
    double now;
    std::vector<double> kept;
};

TEST(WebWorld, ThePathHoldsTheLastMinuteAndTheStandingPose)
{
    const WindowCase cases[] = {
        {"all within the minute", {100, 130, 159}, 160, {100, 130, 159}},
        {"older points dropped", {100, 130, 159}, 175, {130, 159}},
        {"exactly a minute old stays", {100, 130}, 160, {100, 130}},
        {"at rest long: the pose stays", {100, 101, 102}, 500, {102}},
    };
    for (const WindowCase& k : cases) {
        WorldTrack w;
        for (double t : k.at)
            ASSERT_TRUE(feed(w, world_line(t, t / 100)));
        w.prune(k.now);
        bool full = false;
        EXPECT_EQ(point_times(w.full_json(k.now), full), k.kept) << k.name;
        EXPECT_TRUE(full) << k.name;
    }
}

TEST(WebWorld, NewPosesAreHandedOnOnceAndAfterThePathWhole)
{
    WorldTrack w;
    for (double t : {10.0, 10.5})
        feed(w, world_line(t, 1));
    bool full = true;
    EXPECT_EQ(point_times(w.take_new(11), full), (std::vector<double>{10, 10.5}));
    EXPECT_FALSE(full);
    EXPECT_FALSE(w.has_new());
    feed(w, world_line(11, 2));
    EXPECT_EQ(point_times(w.take_new(11), full), std::vector<double>{11});
    EXPECT_EQ(point_times(w.full_json(11), full), (std::vector<double>{10, 10.5, 11}));
    // Points that leave the window before they are handed on are not handed on.
    feed(w, world_line(12, 3));
    w.prune(200);
    EXPECT_EQ(point_times(w.take_new(200), full), std::vector<double>{12});
    w.clear();
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(point_times(w.full_json(200), full), std::vector<double>{});
}

// Only whole world lines count; the head's angles go with its points.
TEST(WebWorld, OnlyWorldLinesCountAndTheHeadKeepsItsAngles)
{
    WorldTrack w;
    EXPECT_FALSE(feed(w, R"({"t":1,"op":"pwmWrite","pin":21,"value":75})"));
    EXPECT_FALSE(feed(w, R"({"t":1,"op":"world","x":1,"y":2})"));
    EXPECT_TRUE(w.empty());
    ASSERT_TRUE(feed(w, world_line(2, 0, R"(,"pan":135.0,"tilt":0.0)")));
    JsonPtr o(cJSON_Parse(w.full_json(2).c_str()));
    const cJSON* p = cJSON_GetArrayItem(cJSON_GetObjectItem(o.get(), "points"), 0);
    EXPECT_EQ(cJSON_GetObjectItem(p, "pan")->valuedouble, 135);
    EXPECT_EQ(cJSON_GetObjectItem(p, "tilt")->valuedouble, 0);
    EXPECT_DOUBLE_EQ(cJSON_GetObjectItem(p, "volts")->valuedouble, 12.3);
    ASSERT_TRUE(feed(w, world_line(3, 0)));
    o.reset(cJSON_Parse(w.full_json(3).c_str()));
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(o.get(), "points"), 1), "pan"), nullptr);
}

}  // namespace
