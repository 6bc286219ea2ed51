// The simulated board's outputs as read from its trace, and what they mean for a model.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "actuation/models.h"
#include "console.h"
#include "platform/trace.h"

namespace console {

class BoardView {
public:
    explicit BoardView(Model model) : model_(std::move(model)) {}

    // One line of the trace; lines that are not trace events are ignored.
    void apply_line(std::string_view line);
    // The trace started again (a new run): everything is forgotten.
    void clear();

    // -1 while never written.
    int level(int pin) const;
    int pwm(int pin) const;
    int soft(int pin) const;

    // The outputs of the model as what they mean, one text per line, at time `now`
    // (CLOCK_MONOTONIC seconds, the trace's clock).
    std::vector<std::string> describe(double now) const;
    // "resting: ...", "at rest: ...", "holding: ..." or "no stop seen yet".
    std::string watchdog(double now) const;

private:
    struct Pin {
        int level = -1, pwm = -1, soft = -1;
        double last_high = -1;  // when a plain output last went high
    };
    std::string lamp(const char* name, int pin, double now) const;
    std::string meaning(const OutputMeaning& o) const;
    bool as_last_stop_left() const;
    bool low_as_set_up() const;

    // The simulated world's last line (RCNODE_SIM_WORLD=on), and the path since the trace began.
    struct World {
        double x = 0, y = 0, heading = 0, speed = 0;
        double pan = -1, tilt = -1;  // the pan-tilt head only
        double travelled = 0;
    };
    void apply_world(const TraceEvent& ev);
    std::string world_text() const;

    Model model_;
    std::optional<World> world_;
    std::map<int, Pin> pins_;
    std::set<int> low_run_;  // plain outputs written low since the last other write
    double last_stop_ = -1;
    double at_rest_since_ = -1;  // the last stop, or the write that brought the outputs back to it
    bool moved_ = false;  // an output differs from the last stop's
    std::map<int, Pin> at_last_stop_;  // the outputs as the last stop left them
    size_t events_ = 0;
};

// Angles (degrees) a servo value can stand for: the car's steering (value in 20 µs steps
// of 1000) and the pan-tilt head (duty of 1024): "90°", or "89-90°" when several.
std::string car_steering_angle(int value);
std::string ptz_angle(int duty);

}  // namespace console

namespace console {

// Follows a trace file as it grows; a file that was replaced or cut short starts over.
class TraceTail {
public:
    explicit TraceTail(std::string path) : path_(std::move(path)) {}
    // The complete lines added since the last call; restarted is set when the file began
    // again (the lines are then the new file's).
    std::vector<std::string> poll(bool& restarted);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    unsigned long inode_ = 0;
    long long offset_ = 0;
    std::string partial_;
};

}  // namespace console
