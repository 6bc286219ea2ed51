// The simulated board's API for tests, benchmarks and fuzz targets (platform/sim.h). It
// lives in rc_platform_testing, which only they link: the daemon carries the board model,
// not the means to reset or inspect it.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/sim.h"
#include "platform/sim_state.h"

namespace sim {

using platform::detail::sim_state;
using platform::detail::SimState;

void reset(const platform::SimOptions& options) { platform::detail::sim_configure(options); }

PinState pin(int pin)
{
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.pins.find(pin);
    // A pin with no entry yet reads as a default PinState; find, unlike the indexing in set_input,
    // does not create the entry.
    return it == s.pins.end() ? PinState{} : it->second;
}

void set_input(int pin, int level)
{
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pins[pin].level = level;
    // Drops the steps that drive_input stored for this pin, so the level set here stands without a
    // wave beside it.
    s.waves.erase(pin);
}

void drive_input(int pin, std::vector<InputStep> steps)
{
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Replaces any earlier wave of the pin whole, with its start time taken under the same lock.
    s.waves[pin] = SimState::InputWave{std::move(steps), platform::detail::monotonic_now()};
}

void run_commands(bool on) { platform::detail::sim_runs_commands.store(on); }

void record_outputs(bool on)
{
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.recording = on;
}

std::vector<OutputCall> take_outputs()
{
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<OutputCall> out;
    // The swap empties the record under the lock, so a recorded call is handed out by one take
    // only.
    out.swap(s.outputs);
    return out;
}

void set_shell_output(std::string text)
{
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.shell_output = std::move(text);
}

uint16_t ina226_register(uint8_t reg)
{
    auto& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return platform::detail::sim_ina226_read_locked(s, reg);
}

void ina226_set_register(uint8_t reg, uint16_t value)
{
    auto& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.regs[reg] = value;
    s.forced[reg] = true;
}

namespace {

// The one hold in force, if any.
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    std::string op;
    int pin = -1;
    int value = -1;
    bool holding = false;  // a writer waits in it
    bool released = false;
};

Hold& hold()
{
    static Hold* h = new Hold;  // a held writer may outlive the test's objects
    return *h;
}

void hold_hook(const char* op, int pin, int value)
{
    Hold& h = hold();
    std::unique_lock<std::mutex> lock(h.mutex);
    // Only the first matching write stops. With pin 21 and value 75 armed, a second such write
    // passes, even while the first still waits, because holding stays true until the next
    // WriteHold.
    if (!h.armed || h.holding || h.released || pin != h.pin || value != h.value || h.op != op)
        return;
    h.holding = true;
    h.changed.notify_all();
    // The wait gives up the mutex, which wait_held and release need; the predicate keeps a
    // spurious wake-up from letting the writer go.
    h.changed.wait(lock, [&] { return h.released; });
}

}  // namespace

WriteHold::WriteHold(const char* op, int pin, int value)
{
    Hold& h = hold();
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.armed = true;
        h.op = op;
        h.pin = pin;
        h.value = value;
        h.holding = false;
        h.released = false;
    }
    // Installed last, so the hook never runs against a half-filled hold.
    platform::detail::sim_write_hook.store(hold_hook);
}

WriteHold::~WriteHold()
{
    // Releasing comes first, or a held writer would wait for ever. Since released stays true, a
    // writer that fetched the hook just before it was cleared passes straight through.
    release();
    platform::detail::sim_write_hook.store(nullptr);
    Hold& h = hold();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.armed = false;
}

bool WriteHold::wait_held(std::chrono::milliseconds timeout)
{
    Hold& h = hold();
    std::unique_lock<std::mutex> lock(h.mutex);
    // True at once if the write is already held, or was held and let go; false when the timeout
    // ends first.
    return h.changed.wait_for(lock, timeout, [&] { return h.holding; });
}

void WriteHold::release()
{
    Hold& h = hold();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.released = true;
    h.changed.notify_all();
}

}  // namespace sim
