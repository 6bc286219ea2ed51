/*
 * Measures how long and how far a model keeps moving once its commands end, in two ways.
 * drive_then_cut runs the whole daemon behind a broker and works the result out from the world
 * lines of its trace, so the daemon's reaction time is included. coast_after_stop calls the
 * model's functions in this process on a stepped clock, which leaves only the machine's own
 * run-out. Both take their full-power values from full_triples, and switch pins 21 and 2 for a
 * model without a drive function.
 */
#include "support/stopping.h"

#include <cmath>
#include <thread>

#include "common/protocol.h"
#include "platform/gpio.h"
#include "platform/sim.h"
#include "platform/sim_world.h"
#include "support/broker.h"
#include "support/daemon.h"
#include "support/scenario.h"
#include "support/sim_root.h"
#include "support/tempdir.h"
#include "support/trace.h"

using namespace std::chrono_literals;

namespace {

// A command every model accepts that changes nothing: once logged, the daemon takes commands.
constexpr const char* kProbe = R"({"head":{"message_type":0},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})";

struct Triple {
    int mode;
    int val;
};

// Forward on both drive pairs: modes 1 and, where the turn pair drives a track forward
// (tank 0202's left track), mode 4.
std::vector<Triple> full_triples(const ModelProfile& m)
{
    if (!m.drive)
        return {};
    std::vector<Triple> out{{1, m.val_range(1).hi}};
    if (std::string(m.key) == "0202")
        out.push_back({4, m.val_range(4).hi});
    return out;
}

}  // namespace

std::vector<std::string> full_ahead(const ModelProfile& m)
{
    std::vector<std::string> out;
    if (!m.drive) {
        // Tank 0201: its track outputs 21 and 2 are switched by pin commands.
        out.push_back(protocol::pin_command(21, 1));
        out.push_back(protocol::pin_command(2, 1));
    }
    for (Triple t : full_triples(m))
        out.push_back(protocol::drive_command(t.mode, t.val));
    return out;
}

StopRun drive_then_cut(const ModelProfile& m, LinkCut cut, double drive_s)
{
    StopRun r;
    const std::string id = std::string("RC") + m.key + "00000001";
    TempDir root;
    root.write("Deviceld.txt", id + "\n");
    Broker broker;
    // The comma expression sets why and then returns r, with stood still false; the later early
    // returns work the same way.
    if (!broker.start())
        return r.why = "no broker", r;
    TestClient app(broker);
    if (!app.connect())
        return r.why = "no connection", r;
    std::vector<std::string> env = broker.daemon_env();
    env.push_back("RCNODE_SIM_WORLD=on");
    DaemonProcess d(root.path(), env);
    if (!d.wait_for_log("程序初始化成功", 10s))
        return r.why = "no start: " + d.log_text(), r;
    const std::string topic = protocol::command_topic(id);
    // Waiting with a command that moves nothing keeps the daemon's start-up out of the drive time.
    if (!publish_until(app, topic, kProbe, [&] { return d.log_count("message_type: 0") > 0; }))
        return r.why = "commands not taken: " + d.log_text(), r;

    const std::vector<std::string> commands = full_ahead(m);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(drive_s);
    while (std::chrono::steady_clock::now() < until) {
        for (const std::string& c : commands)
            app.publish(topic, c);
        std::this_thread::sleep_for(50ms);
    }
    const double last = trace_now();
    // For Publisher the end of the loop above is already the cut; the client stays connected but
    // sends nothing more.
    if (cut == LinkCut::Broker)
        broker.kill();

    std::optional<double> still;
    const bool stood = d.wait_for_trace(
        [&](const std::vector<TraceEvent>& ev) {
            for (const TraceEvent& e : trace_ops(ev, trace_op::kWorld)) {
                // World lines within 50 ms of the last command are passed over: with last = 12.00,
                // a standstill at 12.04 is ignored and one at 12.40 is taken. A line without a
                // speed does not match.
                if (e.t > last + 0.05 && e.speed == 0.0) {
                    still = e.t;
                    return true;
                }
            }
            return false;
        },
        30s);
    if (!stood)
        return r.why = "still moving 30 s after the last command", r;
    // The path from where the machine was at the last command (between the world lines
    // around it, at the steady speed of full power) to standstill.
    std::optional<TraceEvent> prev;
    for (const TraceEvent& e : trace_ops(d.trace(), trace_op::kWorld)) {
        if (e.t > *still)
            break;
        if (e.t <= last) {
            prev = e;
            continue;
        }
        // Summing the segments gives the path, not the straight distance. Only the first one
        // straddles last and is cut there: with last = 10.0 and lines at 9.9 (x = 1.0) and 10.1 (x
        // = 1.1), f is 0.5, x0 becomes 1.05 and 0.05 m counts. The divisor cannot be zero, as e.t
        // > last >= prev->t.
        if (prev) {
            double x0 = *prev->x, y0 = *prev->y;
            if (prev->t <= last) {
                const double f = (last - prev->t) / (e.t - prev->t);
                x0 += (*e.x - x0) * f;
                y0 += (*e.y - y0) * f;
                r.speed_mps = *prev->speed + (*e.speed - *prev->speed) * f;
            }
            r.after_m += std::hypot(*e.x - x0, *e.y - y0);
        }
        prev = e;
    }
    r.stood = true;
    r.after_s = *still - last;
    return r;
}

Coast coast_after_stop(const ModelProfile& m, double drive_s)
{
    SimRoot::reset_globals();  // a model is set up once per process: its tables start empty
    platform::SimOptions o;
    o.world = true;
    sim::reset(o);
    sim::world_test_clock(0);
    m.setup();
    if (!m.drive) {
        platform::digitalWrite(21, 1);
        platform::digitalWrite(2, 1);
    }
    for (Triple t : full_triples(m)) {
        const uint8_t triple[3] = {0, static_cast<uint8_t>(t.mode), static_cast<uint8_t>(t.val)};
        m.drive(triple);
    }
    // Under the test clock the world is moved on by these steps, so the drive takes no real
    // waiting.
    sim::world_step(drive_s);
    m.stop();
    const sim::WorldState at = sim::world();
    Coast c;
    // Steps of 10 ms round the time up: a run-out of 0.234 s reads as 0.24. The bound of 60 s ends
    // the loop for a machine that never stands.
    while (c.s < 60 && sim::world().speed != 0) {
        sim::world_step(0.01);
        c.s += 0.01;
    }
    const sim::WorldState end = sim::world();
    c.m = end.distance - at.distance;
    // Leaves a default board and fresh globals, so the next model set up in this process does not
    // inherit this one's tables.
    sim::reset();
    SimRoot::reset_globals();
    return c;
}
