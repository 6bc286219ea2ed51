/*
 * Serialises every output write behind one mutex and stops the active model when commands cease.
 * An accepted command or pin write zeroes the tick count and then drives the outputs, while each
 * tick raises the count and calls the model's stop once it passes the limit. The stopped flag is
 * checked first under the lock, so once it is set, later calls return without writing.
 */
#include "actuation/control.h"

#include "actuation/control_state.h"
#include "actuation/gpio_common.h"
#include "common/log.h"

namespace control::detail {

std::atomic<uint16_t> AppExit_pin_pwm{0};
std::atomic<int32_t> gPwmCount{0};
std::mutex gControlMutex;
bool gOutputsStopped = false;

}  // namespace control::detail

namespace control {

using namespace detail;

namespace {

// The count reaches 5 on the fifth 100 ms tick after the last control command.
constexpr int32_t kIdleTicks = 4;
constexpr int32_t kHeldAfterStop = 6;

using Lock = std::lock_guard<std::mutex>;

const ModelProfile* active() { return model_by_code(AppExit_pin_pwm.load()); }

}  // namespace

const ModelProfile* model() { return active(); }

void set_up(const ModelProfile& model)
{
    Lock lock(gControlMutex);
    if (gOutputsStopped)
        return;
    set_up_outputs(model);
    // Stored after the outputs are ready, because model() reads it without the lock and must not
    // report a half-prepared model.
    AppExit_pin_pwm.store(model.code);
}

bool command(const uint8_t* triple)
{
    Lock lock(gControlMutex);
    if (gOutputsStopped)
        return false;
    const ModelProfile* m = active();
    // Checked before the count is reset, so a stream of refused commands cannot keep the watchdog
    // from stopping the model. With no active model the check is skipped and only the count
    // changes.
    if (m && !drive_has_row(*m, triple[1], triple[2])) {
        my_zlog_warn("Refused drive command mode %d val %d: no row of %s's table drives it "
                     "(nothing written, the watchdog not fed)",
                     triple[1], triple[2], m->name);
        return false;
    }
    gPwmCount.store(0);
    if (m && m->drive)
        m->drive(triple);
    return true;
}

bool pin(uint8_t pin, uint8_t level)
{
    Lock lock(gControlMutex);
    if (gOutputsStopped)
        return false;
    const ModelProfile* m = active();
    if (m && drive_writes(*m, pin)) {
        my_zlog_warn("Refused pin command on pin %d: %s's drive writes it (nothing written, the watchdog not fed)", pin,
                     m->name);
        return false;
    }
    gPwmCount.store(0);
    // Both are called because each ignores a pin missing from its own table.
    pin_value(pin, level);
    pwm_value(pin, level);
    if (m && m->pin_command)
        m->pin_command(pin, level);
    return true;
}

void tick()
{
    // Under the lock from the count through the stop to the 6, so that a command's reset
    // and outputs land either wholly before a stop or wholly after it.
    Lock lock(gControlMutex);
    // fetch_add returns the old count, hence the + 1: ticks one to four give 1 to 4 and return,
    // the fifth gives 5 and stops.
    if (gOutputsStopped || gPwmCount.fetch_add(1) + 1 <= kIdleTicks)
        return;
    if (const ModelProfile* m = active())
        m->stop();
    // The next tick makes 7, stops again and returns to 6, so the count cannot grow until it
    // overflows.
    gPwmCount.store(kHeldAfterStop);
}

bool idle() { return gPwmCount.load() > kIdleTicks; }

bool alarm_output(int32_t pin, int32_t level)
{
    Lock lock(gControlMutex);
    if (gOutputsStopped)
        return false;
    pin_value(pin, level);
    return true;
}

bool shot(void (*write)())
{
    Lock lock(gControlMutex);
    if (gOutputsStopped)
        return false;
    write();
    return true;
}

void stop_for_good()
{
    Lock lock(gControlMutex);
    if (gOutputsStopped)
        return;
    if (const ModelProfile* m = active())
        m->stop();
    // Set after the model's stop and under the same lock, so no other writer gets in between.
    gOutputsStopped = true;
}

}  // namespace control
