#include "board_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "actuation/gpio_pwm_ptz.h"
#include "actuation/models.h"
#include "platform/trace.h"

namespace console {

namespace {

constexpr int kWarnLamp = 16;
constexpr int kBatteryLamp = 20;
constexpr int kBuzzer = 22;
constexpr int kNeutral = 75;  // 1.5 ms: motor stopped, servo centred
// The watchdog's stop runs every 100 ms; a little more than two periods tells it apart.
constexpr double kStopGapS = 0.35;

std::string fmt(const char* f, auto... args)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, f, args...);
    return buf;
}

// The angles in lo..hi that value(angle) maps to v.
template <class F> std::string angles(int lo, int hi, int v, F value)
{
    // Searched rather than computed backwards, because truncation lets several angles share one
    // value. Both callers start at 0, so -1 can mean no match yet; the range is right as long as
    // value never falls as the angle grows.
    int first = -1, last = -1;
    for (int a = lo; a <= hi; ++a) {
        if (value(a) == v) {
            if (first < 0)
                first = a;
            last = a;
        }
    }
    if (first < 0)
        return "?°";
    if (first == last)
        return fmt("%d°", first);
    return fmt("%d-%d°", first, last);
}

std::string value_text(int v) { return v < 0 ? std::string("-") : std::to_string(v); }

// A servo-pulse channel of 1000 steps per 20 ms: 75 rest; for the car's drive below 75 is
// forward, for the tank's tracks above 75 is.
std::string pulse(const char* what, int pin, int v, bool forward_below)
{
    if (v < 0)
        return fmt("%-10s pin %-2d  not written", what, pin);
    if (v == kNeutral)
        return fmt("%-10s pin %-2d  %4d  %.2f ms  neutral", what, pin, v, v * 0.02);
    // 80 with forward_below false is forward +5, with it true reverse +5; the figure is the
    // distance from rest, not a percentage.
    const char* sense = (v < kNeutral) == forward_below ? "forward" : "reverse";
    return fmt("%-10s pin %-2d  %4d  %.2f ms  %s %+d", what, pin, v, v * 0.02, sense, v - kNeutral);
}

std::string motor(const char* what, int a, int b, int la, int lb)
{
    const char* state = "off";
    // Tested first: the -1 of an unwritten pin would count as high below.
    if (la < 0 || lb < 0)
        state = "not written";
    else if (la && !lb)
        state = "forward";
    else if (!la && lb)
        state = "reverse";
    else if (la && lb)
        state = "both high (brake)";
    return fmt("%-10s pins %d/%d  %s/%s  %s", what, a, b, value_text(la).c_str(), value_text(lb).c_str(), state);
}

}  // namespace

// 75 gives "90-91°": 90° comes to 75.0 steps and 91° to 75.6, while 89° has 74.4 and 92° has 76.1.
// Values outside 25 to 125 give "?°".
std::string car_steering_angle(int value)
{
    return angles(0, 180, value, [](int a) {
        // The car's servo arithmetic: 0.5 ms at 0°, 2.5 ms at 180°, truncated to a step.
        float ms = static_cast<float>(a * (1.0 / 90) + 0.5);
        return static_cast<int>(ms / 20.0f * 1000.0f);
    });
}

namespace {

// The car's steering servo: 75 straight ahead, more is left.
std::string steering(const char* what, int pin, int v)
{
    if (v < 0)
        return fmt("%-10s pin %-2d  not written", what, pin);
    const char* side = v == kNeutral ? "straight" : (v > kNeutral ? "left" : "right");
    return fmt("%-10s pin %-2d  %4d  %s  %s", what, pin, v, car_steering_angle(v).c_str(), side);
}

}  // namespace

std::string ptz_angle(int duty)
{
    return angles(0, 270, duty, [](int a) { return calculate_duty_cycle(calculate_pulse_width(a)); });
}

void BoardView::clear()
{
    pins_.clear();
    world_.reset();
    low_run_.clear();
    last_stop_ = -1;
    at_rest_since_ = -1;
    moved_ = false;
    at_last_stop_.clear();
    events_ = 0;
}

void BoardView::apply_line(std::string_view line)
{
    const std::optional<TraceEvent> ev = parse_trace_line(line);
    if (!ev)
        return;
    const std::string& name = ev->op;
    ++events_;
    if (name == trace_op::kWorld)
        apply_world(*ev);
    if (!ev->pin || !ev->value)
        return;
    const int pin = *ev->pin;
    const int value = *ev->value;
    const double t = ev->t;
    Pin& p = pins_[pin];
    if (name == trace_op::kDigitalWrite) {
        p.level = value;
        if (value)
            p.last_high = t;
        // Every stop function writes all plain outputs low, with no other level between.
        // The order is the model's own (tank 0201 ends with pins 21 and 2 once more), and a
        // trace that holds back repeats writes each output's latest low in its own order.
        const auto& outs = model_.outputs;
        const bool plain = std::find(outs.begin(), outs.end(), pin) != outs.end();
        if (value != 0 || !plain)
            low_run_.clear();
        else
            low_run_.insert(pin);
        if (!outs.empty() && low_run_.size() == outs.size()) {
            last_stop_ = at_rest_since_ = t;
            at_last_stop_ = pins_;
            low_run_.clear();
        }
    } else if (name == trace_op::kPinMode) {
        low_run_.clear();
    } else if (name == trace_op::kPwmWrite) {
        p.pwm = value;
    } else if (name == trace_op::kSoftPwmWrite || name == trace_op::kSoftPwmCreate) {
        p.soft = value;
    }
    // A trace that leaves out repeats shows a stop after a command only by what it changed.
    if (last_stop_ >= 0) {
        const bool moved = !as_last_stop_left();
        if (moved_ && !moved)
            at_rest_since_ = t;
        moved_ = moved;
    }
}

int BoardView::level(int pin) const
{
    auto it = pins_.find(pin);
    return it == pins_.end() ? -1 : it->second.level;
}

int BoardView::pwm(int pin) const
{
    auto it = pins_.find(pin);
    return it == pins_.end() ? -1 : it->second.pwm;
}

int BoardView::soft(int pin) const
{
    auto it = pins_.find(pin);
    return it == pins_.end() ? -1 : it->second.soft;
}

std::string BoardView::lamp(const char* name, int pin, double now) const
{
    auto it = pins_.find(pin);
    std::string s = fmt("%s (%d) %s", name, pin, level(pin) == 1 ? "ON" : "off");
    // last_high outlives the return to low, so a short flash between two looks can still be seen.
    if (it != pins_.end() && it->second.last_high >= 0)
        s += fmt(", lit %.1f s ago", now - it->second.last_high);
    return s;
}

// The alarm's lamps and buzzer pulse by themselves while idle: no command moved them.
bool BoardView::as_last_stop_left() const
{
    for (const auto& [pin, p] : pins_) {
        if (pin == kWarnLamp || pin == kBatteryLamp || pin == kBuzzer)
            continue;
        auto it = at_last_stop_.find(pin);
        const Pin before = it == at_last_stop_.end() ? Pin{} : it->second;
        if (p.level != before.level || p.pwm != before.pwm || p.soft != before.soft)
            return false;
    }
    return true;
}

// No stop in the trace yet, but nothing written since set-up but lows on a model of plain
// outputs only (tank 0201): a trace that holds back repeated writes shows the watchdog's
// stops only once something changes.
bool BoardView::low_as_set_up() const
{
    if (!model_.profile || model_.profile->pwm_range != 0 || !model_.soft_pwm.empty() || model_.outputs.empty())
        return false;
    for (int pin : model_.outputs) {
        auto it = pins_.find(pin);
        if (it == pins_.end() || it->second.level != 0 || it->second.last_high >= 0)
            return false;
    }
    for (const auto& [pin, p] : pins_) {
        if (p.pwm >= 0 || p.soft > 0)
            return false;
    }
    return true;
}

std::string BoardView::watchdog(double now) const
{
    if (last_stop_ < 0) {
        if (low_as_set_up())
            return "at rest: every output low since set-up";
        return "no stop seen yet";
    }
    // A command's first write counts at once, even right after a stop.
    if (!as_last_stop_left())
        return fmt("holding: commands keep the outputs (last stop %.1f s ago)", now - last_stop_);
    if (now - at_rest_since_ < kStopGapS)
        return "resting: the stop runs every 100 ms";
    // A trace that leaves out repeated writes shows no stop while nothing changes.
    return fmt("at rest for %.1f s: the outputs as the last stop left them", now - at_rest_since_);
}

std::string BoardView::meaning(const OutputMeaning& o) const
{
    const int v = pwm(o.pin);
    switch (o.kind) {
    case OutputKind::Pulse: return pulse(o.name, o.pin, v, true);
    case OutputKind::PulseForwardUp: return pulse(o.name, o.pin, v, false);
    case OutputKind::Steering: return steering(o.name, o.pin, v);
    case OutputKind::DirectedDuty: {
        // Direction high: forward, the duty counted down from 1000.
        const int dir = level(o.pin2);
        // A duty of 400 is 60% forward with direction high, (1000 - 400) / 10, and 40% reverse
        // with it low. An unwritten direction, high with 1000 or low with 0 stays stopped.
        std::string drive = "stopped";
        if (dir == 1 && v >= 0 && v < 1000)
            drive = fmt("forward %d%%", (1000 - v) / 10);
        else if (dir == 0 && v > 0)
            drive = fmt("reverse %d%%", v / 10);
        return fmt("%-10s pin %-2d  %4s  direction pin %d %s  %s", o.name, o.pin, value_text(v).c_str(), o.pin2,
                   dir == 1   ? "high"
                   : dir == 0 ? "low"
                              : "-",
                   drive.c_str());
    }
    case OutputKind::Motor: return motor(o.name, o.pin, o.pin2, level(o.pin), level(o.pin2));
    case OutputKind::DutyPair:
        return fmt("%-10s pins %d/%d  %s/%s of 1000", o.name, o.pin, o.pin2, value_text(v).c_str(),
                   value_text(pwm(o.pin2)).c_str());
    case OutputKind::SoftPwm:
        return fmt("%-10s pin %-2d  soft PWM %s/100", o.name, o.pin, value_text(soft(o.pin)).c_str());
    case OutputKind::Servo270:
        if (v < 0)
            return fmt("%-10s pin %-2d  not written", o.name, o.pin);
        return fmt("%-10s pin %-2d  %4d  %s %s", o.name, o.pin, v, ptz_angle(v).c_str(), o.travel);
    case OutputKind::Text:
    case OutputKind::None: break;
    }
    return o.name;
}

void BoardView::apply_world(const TraceEvent& ev)
{
    if (!ev.x || !ev.y || !ev.heading || !ev.speed)
        return;
    World w = world_.value_or(World{});
    if (world_)
        w.travelled += std::hypot(*ev.x - w.x, *ev.y - w.y);
    w.x = *ev.x;
    w.y = *ev.y;
    w.heading = *ev.heading;
    w.speed = *ev.speed;
    w.pan = ev.pan.value_or(-1);
    w.tilt = ev.tilt.value_or(-1);
    world_ = w;
}

// "world      2.71 m/s  heading 3°  travelled 4.80 m  at 1.20, 0.03 m", or the head's angles.
std::string BoardView::world_text() const
{
    char buf[128];
    const World& w = *world_;
    if (w.pan >= 0)
        std::snprintf(buf, sizeof buf, "world      pan %.0f°  tilt %.0f°", w.pan, w.tilt);
    else
        std::snprintf(buf, sizeof buf, "world      %.2f m/s  heading %.0f°  travelled %.2f m  at %.2f, %.2f m",
                      w.speed, w.heading, w.travelled, w.x, w.y);
    return buf;
}

std::vector<std::string> BoardView::describe(double now) const
{
    std::vector<std::string> out;
    if (events_ == 0) {
        out.push_back("no trace events yet");
        return out;
    }
    if (!model_.profile)
        out.push_back("unknown model: no outputs");
    for (const OutputMeaning& o : model_.profile ? model_.profile->meanings : std::span<const OutputMeaning>{}) {
        if (o.kind != OutputKind::None)
            out.push_back(meaning(o));
    }
    if (model_.code) {
        out.push_back("alarm      " + lamp("warning", kWarnLamp, now) + "   " + lamp("battery", kBatteryLamp, now) +
                      "   " + lamp("buzzer", kBuzzer, now));
    }
    out.push_back("watchdog   " + watchdog(now));
    if (world_)
        out.push_back(world_text());
    return out;
}

}  // namespace console

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace console {

std::vector<std::string> TraceTail::poll(bool& restarted)
{
    restarted = false;
    std::vector<std::string> lines;
    // Opened by path on each poll, so a file put in place of the old one shows by its inode. While
    // it is missing, the old position is kept.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return lines;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return lines;
    }
    if (static_cast<unsigned long>(st.st_ino) != inode_ || st.st_size < offset_) {
        // Both are 0 until a file has been opened, so the first one is no restart.
        restarted = inode_ != 0 || offset_ != 0;
        inode_ = static_cast<unsigned long>(st.st_ino);
        offset_ = 0;
        // Half a line of the old file must not be joined to the new one's first.
        partial_.clear();
    }
    char buf[65536];
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, offset_);
        if (n <= 0)
            break;
        offset_ += n;
        partial_.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.emplace_back(partial_, start, nl - start);
    // After "ab\ncd" the line "ab" is returned and "cd" kept; a later "e\n" completes it to "cde".
    partial_.erase(0, start);
    return lines;
}

}  // namespace console
