#include "support/sim_root.h"

#include "actuation/gpio_common.h"
#include "common/delay.h"
#include "common/log.h"
#include "platform/sim.h"

::testing::AssertionResult SimRoot::open_log(Settings settings) const
{
    settings.root = path();
    config_set(settings);
    if (int rc = logconf_create(); rc != 0)
        return ::testing::AssertionFailure() << "logconf_create() returned " << rc;
    if (int rc = logprject_Init(); rc != 0)
        return ::testing::AssertionFailure() << "logprject_Init() returned " << rc;
    return ::testing::AssertionSuccess();
}

void SimRoot::reset_sim() const
{
    platform::SimOptions options;
    options.trace_path = trace_path();
    sim::reset(options);
}

void SimRoot::reset_model_globals()
{
    gpioCount = 0;
    gpio_softpwmCount = 0;
    AppExit_pin_pwm = 0;
    gPwmCount = 0;
}

std::vector<std::string> SimRoot::log_messages() const { return ::log_messages(log()); }

std::vector<std::string> log_messages(const std::string& log_text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < log_text.size()) {
        size_t end = log_text.find('\n', start);
        if (end == std::string::npos)
            end = log_text.size();
        const std::string line = log_text.substr(start, end - start);
        const size_t tag = line.find("] ");
        if (tag != std::string::npos)
            out.push_back(line.substr(tag + 2));
        start = end + 1;
    }
    return out;
}
