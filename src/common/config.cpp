#include "common/config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "common/log.h"

namespace {

Settings g_settings;

// Reads a non-empty value into Settings; false: a bad value, the reason in why.
using Parser = std::function<bool(Settings&, const std::string&, std::string&)>;
using Shower = std::function<std::string(const Settings&)>;

// One row per variable: how to read it into Settings, and how to show it.
struct Var {
    // The name given to getenv. Its prefix matters too: config_help leaves out names that begin
    // with RCNODE_TEST_.
    const char* name;
    // The default in words, for --help, where it is no plain value; nullptr: the value of a
    // default Settings, shown as --print-config shows it (the defaults are written once, there).
    const char* fallback;
    const char* meaning;
    // config_load skips empty values, so a parser may look at v[0] and v.back() without a length
    // check. Keep that rule if parsers are called from elsewhere.
    Parser parse;
    // Turns the field back into text; config_help prints an empty result as "(empty)".
    Shower show;
};

bool parse_int(const std::string& text, long lo, long hi, long& out, std::string& why)
{
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "12x" leaves end at the x and is
    // refused, while "007" reads as 7. It would accept a leading space or plus sign, hence the two
    // extra tests. A minus sign passes on to the range check.
    if (text.empty() || *end != '\0' || errno == ERANGE || text[0] == ' ' || text[0] == '+') {
        why = "not a whole number";
        return false;
    }
    if (v < lo || v > hi) {
        why = "out of range " + std::to_string(lo) + ".." + std::to_string(hi);
        return false;
    }
    out = v;
    return true;
}

// out is written only after every check, which matters because number() hands in the Settings
// field itself.
bool parse_double(const std::string& text, double lo, double hi, double& out, std::string& why)
{
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod also understands "inf" and "nan", which isfinite turns away; 1e999 overflows and is
    // caught by ERANGE.
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v) || text[0] == ' ') {
        why = "not a number";
        return false;
    }
    if (v < lo || v > hi) {
        // A stream prints the bound 81.9 as "81.9", where std::to_string would give "81.900000".
        std::ostringstream os;
        os << "out of range " << lo << ".." << hi;
        why = os.str();
        return false;
    }
    out = v;
    return true;
}

bool is_http_url(const std::string& v)
{
    return (v.rfind("http://", 0) == 0 && v.size() > 7) || (v.rfind("https://", 0) == 0 && v.size() > 8);
}

// The field a row reads into, at the top level of Settings or in its sim options.
template <class S, class T> auto& field_of(S& s, T Settings::*f) { return s.*f; }
// The class of the member pointer picks the overload, so rows can name fields of Settings and of
// SimOptions with the same helpers. S may be const, which gives the showers a read-only reference.
template <class S, class T> auto& field_of(S& s, T platform::SimOptions::*f) { return s.sim.*f; }

// Parsers of one kind of value each, and the matching ways to show it.

template <class Field> Parser whole_number(Field field, long lo, long hi)
{
    // Captures by value: the lambda stays in the table long after field, lo and hi have gone out
    // of scope.
    return [=](Settings& s, const std::string& v, std::string& why) {
        long n = 0;
        if (!parse_int(v, lo, hi, n, why))
            return false;
        // parse_int works in long and the cast narrows to the field's own type, so a row's lo and
        // hi must fit that type.
        field_of(s, field) = static_cast<std::remove_reference_t<decltype(field_of(s, field))>>(n);
        return true;
    };
}

template <class Field> Parser number(Field field, double lo, double hi)
{
    // parse_double writes through a double reference, so the field has to be a double.
    return [=](Settings& s, const std::string& v, std::string& why) {
        return parse_double(v, lo, hi, field_of(s, field), why);
    };
}

template <class Field> Parser text(Field field)
{
    // Accepts the value as it stands, and so never refuses a row.
    return [=](Settings& s, const std::string& v, std::string&) {
        field_of(s, field) = v;
        return true;
    };
}

Parser url(std::string Settings::*field)
{
    return [=](Settings& s, const std::string& v, std::string& why) {
        if (!is_http_url(v)) {
            why = "not an http:// or https:// URL";
            return false;
        }
        s.*field = v;
        return true;
    };
}

// The stream's default of six significant digits applies: 12.3456789 is shown as 12.3457.
std::string show_double(double v)
{
    std::ostringstream os;
    os << v;
    return os.str();
}

template <class Field> Shower show(Field field)
{
    return [=](const Settings& s) {
        // if constexpr drops the branches that do not fit the field's type; a plain if would not
        // compile, as std::to_string takes no std::string.
        const auto& v = field_of(s, field);
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
            return v;
        else if constexpr (std::is_floating_point_v<std::decay_t<decltype(v)>>)
            return show_double(v);
        else
            return std::to_string(v);
    };
}

// The log path must pass the log engine's rule parser and fit its directory creation.
bool read_root(Settings& s, const std::string& v, std::string& why)
{
    if (v[0] != '/') {
        why = "not an absolute path";
        return false;
    }
    // unsigned char matters: bytes from 0x80 up, as in UTF-8 names, would be negative in a signed
    // char and fall under the 0x20 test.
    for (unsigned char c : v) {
        // The log configuration names the log file inside double quotes.
        if (c == '"' || c < 0x20 || c == 0x7f) {
            why = "holds a double quote or a control character";
            return false;
        }
        // The log engine would read it as a conversion in the log file's path.
        if (c == '%') {
            why = "holds a '%'";
            return false;
        }
    }
    std::string root = v;
    // Drops trailing slashes but keeps a lone one: "/data//" becomes "/data" and "///" becomes
    // "/". root_path relies on this form.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    const std::string log_path = (root == "/" ? "" : root) + "/" + kLogFileName;
    // Measured on the stripped root with the file name added, so the check matches the path in
    // use. The longest one accepted has kLogPathMax - 1 bytes.
    if (log_path.size() >= kLogPathMax) {
        why = "too long: the log file " + log_path + " would pass " + std::to_string(kLogPathMax - 1) + " bytes";
        return false;
    }
    s.root = root;
    return true;
}

// The name goes into a path and a command line: a plain login name only.
bool read_desktop_user(Settings& s, const std::string& v, std::string& why)
{
    for (char c : v) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
        if (!ok) {
            why = "not a user name (letters, digits, '.', '_', '-')";
            return false;
        }
    }
    // These pass the character test above, yet a leading dash could be read as an option on a
    // command line, and "." or ".." would lead desktop_path away from a user's own folder.
    if (v[0] == '-' || v == "." || v == "..") {
        why = "not a user name";
        return false;
    }
    s.desktop_user = v;
    return true;
}

// The browser goes into the desktop user's command line as it is, and its last part names
// the window class that a reload searches for: a program name or path, nothing a shell reads.
bool read_browser(Settings& s, const std::string& v, std::string& why)
{
    for (char c : v) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.' || c == '+' || c == '/';
        if (!ok) {
            why = "not a program name or path (letters, digits, '.', '_', '-', '+', '/')";
            return false;
        }
    }
    if (v[0] == '-' || v.back() == '/') {
        why = "not a program name or path";
        return false;
    }
    s.browser = v;
    return true;
}

bool read_cafile(Settings& s, const std::string& v, std::string& why)
{
    // A wrong path thus fails in config_load, before any broker connection. Only read access is
    // tested; the content is not looked at.
    if (access(v.c_str(), R_OK) != 0) {
        why = "cannot read the file";
        return false;
    }
    s.mqtt_cafile = v;
    return true;
}

bool read_backend(Settings& s, const std::string& v, std::string& why)
{
    if (v == "board")
        s.backend = platform::Backend::Board;
    else if (v == "sim")
        s.backend = platform::Backend::Sim;
    else {
        why = "not board or sim";
        return false;
    }
    // Reached only with a valid value, so that a backend given by name can be told from one left
    // to the default.
    s.backend_defaulted = false;
    return true;
}

// Unset, it is decided by loading the library, which printing the settings does not do.
std::string show_backend(const Settings& s) { return s.backend_defaulted ? "" : platform::backend_name(s.backend); }

// Shared by read_i2c_fault and show_i2c_fault, which keeps word and value in step: a new fault
// needs only a row here.
constexpr struct {
    platform::I2cFault fault;
    const char* name;
} kI2cFaults[] = {
    {platform::I2cFault::Absent, "absent"},
    {platform::I2cFault::NoSelect, "noselect"},
    {platform::I2cFault::NoWrite, "nowrite"},
};

bool read_i2c_fault(Settings& s, const std::string& v, std::string& why)
{
    for (const auto& f : kI2cFaults) {
        if (v == f.name) {
            s.sim.i2c = f.fault;
            return true;
        }
    }
    why = "not absent, noselect or nowrite";
    return false;
}

std::string show_i2c_fault(const Settings& s)
{
    for (const auto& f : kI2cFaults) {
        if (s.sim.i2c == f.fault)
            return f.name;
    }
    // No row matches, which shows the same as an unset variable.
    return "";
}

// A fault switched on by the one word "fail".
Parser fail_flag(bool platform::SimOptions::*field)
{
    return [=](Settings& s, const std::string& v, std::string& why) {
        if (v != "fail") {
            why = "not fail";
            return false;
        }
        // Only ever sets the flag. No word clears it, since leaving the variable unset keeps the
        // default.
        s.sim.*field = true;
        return true;
    };
}

Shower show_fail_flag(bool platform::SimOptions::*field)
{
    return [=](const Settings& s) { return std::string(s.sim.*field ? "fail" : ""); };
}

// A value that, once given, wins over what the simulated world would make of it.
Parser fixing(Parser parse, bool platform::SimOptions::*given)
{
    return [parse = std::move(parse), given](Settings& s, const std::string& v, std::string& why) {
        if (!parse(s, v, why))
            return false;
        s.sim.*given = true;
        return true;
    };
}

bool read_trace_repeats(Settings& s, const std::string& v, std::string& why)
{
    if (v != "all" && v != "ends") {
        why = "not all or ends";
        return false;
    }
    s.sim.trace_repeat_ends = v == "ends";
    return true;
}

std::string show_trace_repeats(const Settings& s) { return s.sim.trace_repeat_ends ? "ends" : "all"; }
template <class Field> Parser on_off(Field field)
{
    return [=](Settings& s, const std::string& v, std::string& why) {
        if (v != "on" && v != "off") {
            why = "not on or off";
            return false;
        }
        field_of(s, field) = v == "on";
        return true;
    };
}

template <class Field> Shower show_on_off(Field field)
{
    return [=](const Settings& s) { return std::string(field_of(s, field) ? "on" : "off"); };
}

// Written through a temporary file beside it: a full path, so that the folder is known.
bool read_cache_path(Settings& s, const std::string& v, std::string& why)
{
    // The last test refuses "/var/lib/", which names a folder. The leading slash is what
    // settings_cache_write needs to find the directory it syncs.
    if (v[0] != '/' || v.back() == '/') {
        why = "not an absolute path to a file";
        return false;
    }
    s.settings_cache = v;
    return true;
}

// The mask has a fixed length, so it does not give away how long the password is; an empty result
// still shows that none is set.
std::string show_password(const Settings& s) { return s.mqtt_password.empty() ? "" : "********"; }

std::string show_fail_thread(const Settings& s)
{
    // Below zero means that no thread is chosen. The row accepts only 0 to 4, so a negative number
    // cannot come from the environment.
    return s.test_fail_thread < 0 ? "" : std::to_string(s.test_fail_thread);
}

const std::vector<Var>& variables()
{
    using S = Settings;
    using Sim = platform::SimOptions;
    static const std::vector<Var> vars = {
        {"RCNODE_ROOT", nullptr,
         "directory of the ID file, backups, version file, log configuration and log", read_root, show(&S::root)},
        {"RCNODE_DESKTOP_USER", nullptr, "user whose desktop shows the camera page; its ~/.Xauthority is used",
         read_desktop_user, show(&S::desktop_user)},
        {"RCNODE_DISPLAY", "the daemon's DISPLAY, else :0", "X display the camera page opens on", text(&S::display),
         show(&S::display)},
        {"RCNODE_BROWSER", nullptr,
         "browser that shows the camera page, run as the desktop user; a reload looks for its windows by the name's "
         "last part (Debian: chromium)",
         read_browser, show(&S::browser)},
        {"RCNODE_MQTT_HOST", nullptr, "broker host", text(&S::mqtt_host), show(&S::mqtt_host)},
        {"RCNODE_MQTT_PORT", nullptr, "broker port", whole_number(&S::mqtt_port, 1, 65535), show(&S::mqtt_port)},
        {"RCNODE_MQTT_USER", nullptr, "broker user name", text(&S::mqtt_user), show(&S::mqtt_user)},
        {"RCNODE_MQTT_PASSWORD", nullptr, "broker password (never logged or printed)", text(&S::mqtt_password),
         show_password},
        {"RCNODE_MQTT_CAFILE", nullptr, "CA file; when set the broker connection uses TLS and is checked against it",
         read_cafile, show(&S::mqtt_cafile)},
        {"RCNODE_MQTT_MAX_PACKET", nullptr,
         "largest MQTT packet in bytes the broker may send (Maximum Packet Size of the connection); a larger publish "
         "is dropped by the broker",
         whole_number(&S::mqtt_max_packet, 1024, 268435455), show(&S::mqtt_max_packet)},
        {"RCNODE_SETTINGS_URL", nullptr, "settings service", url(&S::settings_url),
         show(&S::settings_url)},
        {"RCNODE_SETTINGS_TIMEOUT_S", nullptr, "longest the settings request may take at start; 0 waits without limit",
         whole_number(&S::settings_timeout_s, 0, 86400), show(&S::settings_timeout_s)},
        {"RCNODE_CAMERA_URL", nullptr, "camera page base URL; the device ID follows",
         url(&S::camera_url), show(&S::camera_url)},
        {"RCNODE_THERMAL_PATH", nullptr, "CPU temperature source",
         text(&S::thermal_path), show(&S::thermal_path)},
        {"RCNODE_MQTT_STATUS", nullptr, "on: a retained online/offline status (and will) on dev2app/<ID>/status",
         on_off(&S::mqtt_status), show_on_off(&S::mqtt_status)},
        {"RCNODE_SETTINGS_CACHE", nullptr,
         "file that keeps the last settings answer taken; used when the settings service cannot be reached",
         read_cache_path, show(&S::settings_cache)},
        {"RCNODE_LOG_MAX_MB", nullptr,
         "most the log and its rotated files take, MiB; the oldest rotated files go first (also when less than 64 "
         "MiB stay free); 0: no limit",
         whole_number(&S::log_max_mb, 0, 1048576), show(&S::log_max_mb)},
        {"RCNODE_BACKEND", "board when the wiringPi library loads with every call, else sim", "board or sim",
         read_backend, show_backend},
        {"RCNODE_WIRINGPI_LIB", nullptr,
         "board: the wiringPi library opened at start, a file name searched in the system's library path or an "
         "absolute path to a file only root can change",
         text(&S::wiringpi_lib), show(&S::wiringpi_lib)},
        {"RCNODE_STARTUP_PAUSE_S", nullptr, "pause after model set-up at start",
         whole_number(&S::startup_pause_s, 0, 3600), show(&S::startup_pause_s)},
        {"RCNODE_THREAD_DELAY_S", nullptr, "first pause of the camera and MQTT threads",
         whole_number(&S::thread_delay_s, 0, 3600), show(&S::thread_delay_s)},
        {"RCNODE_TELEMETRY_DELAY_S", nullptr, "first pause of the telemetry thread",
         whole_number(&S::telemetry_delay_s, 0, 3600), show(&S::telemetry_delay_s)},
        {"RCNODE_WATCHDOG_RT_PRIORITY", nullptr,
         "1 to 99: the watchdog thread runs real-time (SCHED_FIFO at this priority, needs root), so that busy CPUs "
         "do not delay the stop; 0: normal scheduling",
         whole_number(&S::watchdog_rt_priority, 0, 99), show(&S::watchdog_rt_priority)},
        {"RCNODE_SIM_TRACE", nullptr, "sim: file that receives one JSON line per platform call", text(&Sim::trace_path),
         show(&Sim::trace_path)},
        {"RCNODE_SIM_TRACE_REPEATS", nullptr,
         "sim: ends leaves out the repeats of an output write (the watchdog's stop every 100 ms) but the first and "
         "the last of each run; all traces every write",
         read_trace_repeats, show_trace_repeats},
        // The bus register holds 0..65535 steps of 1.25 mV.
        {"RCNODE_SIM_BATTERY_V", nullptr, "sim: INA226 bus voltage, volts (fixed, also with the world on)",
         fixing(number(&Sim::battery_v, 0.0, 81.9), &Sim::battery_fixed), show(&Sim::battery_v)},
        {"RCNODE_SIM_CURRENT_A", nullptr,
         "sim: INA226 current, amperes (negative while charging; fixed, also with the world on)",
         fixing(number(&Sim::current_a, -5.0, 5.0), &Sim::current_fixed), show(&Sim::current_a)},
        {"RCNODE_SIM_WORLD", nullptr,
         "sim: on makes the outputs move a simulated machine and drain a simulated battery, which the INA226 reads",
         on_off(&Sim::world), show_on_off(&Sim::world)},
        {"RCNODE_SIM_BATTERY_AH", nullptr, "sim: capacity of the simulated battery with the world on, ampere-hours",
         number(&Sim::battery_ah, 0.001, 1000.0), show(&Sim::battery_ah)},
        {"RCNODE_SIM_I2C", nullptr,
         "sim: I2C fault, absent (the bus does not open), noselect (selecting the device address fails) or nowrite "
         "(register writes fail)",
         read_i2c_fault, show_i2c_fault},
        {"RCNODE_SIM_GPIO", nullptr, "sim: fail makes wiringPiSetup fail", fail_flag(&Sim::gpio_fail),
         show_fail_flag(&Sim::gpio_fail)},
        {"RCNODE_SIM_SHELL", nullptr, "sim: fail makes every shell command end with exit code 1 (wait status 256)",
         fail_flag(&Sim::shell_fail), show_fail_flag(&Sim::shell_fail)},
        {"RCNODE_SIM_IP_FILE", nullptr, "sim: file whose first line stands in for the interface list's IPv4 address",
         text(&Sim::ip_file), show(&Sim::ip_file)},
        {"RCNODE_TEST_FAIL_THREAD", nullptr, "test: 0 to 4, the service thread whose creation is made to fail",
         whole_number(&S::test_fail_thread, 0, 4), show_fail_thread},
    };
    return vars;
}

}  // namespace

// Hands out a reference to the global itself, so a later config_load or config_set changes what
// its holders see.
const Settings& settings() { return g_settings; }

// Runs none of the table's checks: the caller answers for the values in s.
void config_set(const Settings& s) { g_settings = s; }

int config_load(std::string& error)
{
    // Starts from the defaults, not from g_settings, so a variable unset since an earlier load
    // returns to its default.
    Settings s;
    for (const Var& var : variables()) {
        const char* raw = std::getenv(var.name);
        if (!raw || !*raw)
            continue;  // unset or empty: the default
        std::string why;
        if (!var.parse(s, raw, why)) {
            // Quotes the raw value. The password row does not get here because text() refuses
            // nothing; a stricter parser on that row would put the password into this message.
            error = std::string(var.name) + "=\"" + raw + "\": " + why;
            return -1;
        }
    }
    // Read here, at start: su - clears the environment the browser would find it in.
    if (const char* display = std::getenv("DISPLAY"); s.display.empty() && display)
        s.display = display;
    // The only write to the global in this function, after the last row has passed.
    g_settings = s;
    return 0;
}

std::string root_path(const char* name)
{
    const std::string& root = g_settings.root;
    // Only "/" can end in a slash after read_root, and it gets its own case: "/data" gives
    // "/data/name", while "/" gives "/name" and not "//name".
    return root == "/" ? "/" + std::string(name) : root + "/" + name;
}

// Takes the home folder to lie directly under /home. The name goes in unescaped, which is why
// read_desktop_user allows so few characters.
std::string desktop_path(const char* name) { return "/home/" + g_settings.desktop_user + "/" + name; }

std::string config_help()
{
    std::ostringstream os;
    os << "usage: rcnode [--help | --version | --print-config | --rest | --list-models] [--env-file FILE]\n\n"
          "rcnode is the controller daemon of the machine. --rest brings the outputs of the\n"
          "model named by the ID file to rest and exits at once (after a crash); --list-models\n"
          "prints the model keys it knows, each with a tab and its name. It takes\n"
          "its settings from the environment; --env-file FILE takes them from a service\n"
          "environment file instead (NAME=value lines), so that --print-config shows what\n"
          "the service runs with:\n\n";
    // A fresh Settings rather than g_settings, so the help shows the same defaults whatever the
    // environment holds.
    const Settings defaults;
    for (const Var& var : variables()) {
        // Test seams (RCNODE_TEST_*) are no operator's business: --print-config shows them.
        if (std::string_view(var.name).rfind("RCNODE_TEST_", 0) == 0)
            continue;
        const std::string fallback = var.fallback ? var.fallback : var.show(defaults);
        os << "  " << var.name << "\n      " << var.meaning
           << "\n      default: " << (fallback.empty() ? "(empty)" : fallback) << "\n";
    }
    return os.str();
}

// Shows the s passed in, not the global. A field without a value gives "NAME=", which config_load
// would treat as unset; the password appears only as its mask.
std::string config_dump(const Settings& s)
{
    std::ostringstream os;
    for (const Var& var : variables())
        os << var.name << "=" << var.show(s) << "\n";
    return os.str();
}
