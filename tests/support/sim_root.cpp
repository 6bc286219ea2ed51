/*
 * Brings the daemon's process-wide state under a test's control: settings and log move to the
 * temporary root, the board is replaced, and the globals get their start values back. Because
 * reset_globals also restores the default settings, running it after open_log would lose the root
 * set there. The globals are assigned one by one, so a new mutable global needs its own line here,
 * or its value carries over into the next test.
 */
#include "support/sim_root.h"

#include <cstdio>
#include <cstring>

#include "actuation/gpio_common.h"
#include "actuation/gpio_pwm_carship.h"
#include "actuation/gpio_pwm_ptz.h"
#include "actuation/gpio_pwm_tank0202.h"
#include "camera/opensh.h"
#include "cloud/request.h"
#include "common/delay.h"
#include "common/log.h"
#include "identity/device_change.h"
#include "identity/id_backup.h"
#include "identity/id_check.h"
#include "identity/fileopen.h"
#include "identity/judg.h"
#include "mqtt/mqtt.h"
#include "platform/sim.h"
#include "sensors/INA226.h"
#include "sensors/heat.h"
#include "sensors/ip.h"
#include "support/control_api.h"

::testing::AssertionResult SimRoot::open_log(Settings settings) const
{
    // A root chosen by the caller is overwritten. The log calls below take no arguments, so the
    // settings have to be in force before them.
    settings.root = path();
    config_set(settings);
    if (int rc = logconf_create(); rc != 0)
        return ::testing::AssertionFailure() << "logconf_create() returned " << rc;
    if (int rc = logprject_Init(); rc != 0)
        return ::testing::AssertionFailure() << "logprject_Init() returned " << rc;
    return ::testing::AssertionSuccess();
}

void SimRoot::reset_sim(platform::SimOptions options) const
{
    options.trace_path = trace_path();
    // A fresh board starts a fresh trace: a test that tries again reads only its own try.
    std::remove(options.trace_path.c_str());
    sim::reset(options);
}

// Taking the array by reference keeps its length in the type, so sizeof covers every element and a
// mere pointer does not compile.
template <class T, size_t N> static void clear(T (&array)[N]) { std::memset(array, 0, sizeof array); }

void SimRoot::reset_globals()
{
    config_set(Settings{});

    // actuation
    clear(gpioWPi);
    clear(gpioPwm);
    gpioCount = 0;
    gpio_softpwmCount = 0;
    control_api::reset();  // the model code, the watchdog count, the stopped state
    count_mode = 0;
    modecount = 0;
    shot_count = 0;
    pool_tank = nullptr;  // a test that made the pool has ended it
    Initial_value = 90.0f;
    val_change = 90;
    val_up_down = 90;

    // common
    device_delay_count = 0;
    gStart = 0;
    gStartUnix = 0;

    // identity
    clear(buffer_device);
    buffer_device_length = 0;
    clear(buffer_device_change_fail);
    buffer_device_change_fail_length = 0;
    device_change_step_hook = nullptr;
    gStartModelKey.clear();
    gDeviceIdChanged = false;
    device_name_exists = false;
    clear(TOPIC_middle);
    clear(TOPIC2_middle);
    clear(TOPIC3_middle);
    TOPIC = TOPIC2 = TOPIC3 = nullptr;

    // sensors
    currentLSB = 0.0f;
    clear(ip_address);
    clear(temperature);
    temp_str = 0.0f;
    clear(buffer_version);

    // remote settings
    enable_buzzer_value = false;
    warn_voltage_value = 0.0;
    err_voltage_value = 0.0;
    shot_speed_value = 0.7;
    errCodeValue = 0;

    // camera
    gwebcam.clear();

    // mqtt (the client itself is the test's to destroy)
    rc = 0;
    clear(gvalt);
    typeTemp = modeTemp = valTemp = pinTemp = 0;
    gmessage_type = 10086;
    message = 0;
}

// The :: is needed: inside the class the member's name hides the free function.
std::vector<std::string> SimRoot::log_messages() const { return ::log_messages(log()); }

std::vector<std::string> log_messages(const std::string& log_text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < log_text.size()) {
        size_t end = log_text.find('\n', start);
        // A last line without a newline still counts; start then passes the size and ends the
        // loop.
        if (end == std::string::npos)
            end = log_text.size();
        const std::string line = log_text.substr(start, end - start);
        // The first "] " decides, so a later one stays in the text: "[INFO] a] b" gives "a] b".
        const size_t tag = line.find("] ");
        if (tag != std::string::npos)
            out.push_back(line.substr(tag + 2));
        start = end + 1;
    }
    return out;
}
