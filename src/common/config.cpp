#include "common/config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

Settings g_settings;

// One row per variable: how to read it into Settings, and how to show it.
struct Var {
    const char* name;
    const char* fallback;  // the default, as shown by --help
    const char* meaning;
    std::function<bool(Settings&, const std::string&, std::string&)> parse;  // false: bad value (why)
    std::function<std::string(const Settings&)> show;
};

bool parse_int(const std::string& text, long lo, long hi, long& out, std::string& why)
{
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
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

bool parse_double(const std::string& text, double lo, double hi, double& out, std::string& why)
{
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v) || text[0] == ' ') {
        why = "not a number";
        return false;
    }
    if (v < lo || v > hi) {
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

auto int_var(int Settings::*field, long lo, long hi)
{
    return [=](Settings& s, const std::string& v, std::string& why) {
        long n = 0;
        if (!parse_int(v, lo, hi, n, why))
            return false;
        s.*field = static_cast<int>(n);
        return true;
    };
}

auto text_var(std::string Settings::*field)
{
    return [=](Settings& s, const std::string& v, std::string&) {
        s.*field = v;
        return true;
    };
}

auto url_var(std::string Settings::*field)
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

auto show_text(std::string Settings::*field)
{
    return [=](const Settings& s) { return s.*field; };
}

auto show_int(int Settings::*field)
{
    return [=](const Settings& s) { return std::to_string(s.*field); };
}

std::string show_double(double v)
{
    std::ostringstream os;
    os << v;
    return os.str();
}

const std::vector<Var>& variables()
{
    static const std::vector<Var> vars = {
        {"RCNODE_ROOT", "/home/orangepi/car/master",
         "directory of the ID file, backups, version file, log configuration and log",
         [](Settings& s, const std::string& v, std::string& why) {
             if (v[0] != '/') {
                 why = "not an absolute path";
                 return false;
             }
             // The log configuration names the log file inside double quotes.
             for (unsigned char c : v) {
                 if (c == '"' || c < 0x20 || c == 0x7f) {
                     why = "holds a double quote or a control character";
                     return false;
                 }
             }
             std::string root = v;
             while (root.size() > 1 && root.back() == '/')
                 root.pop_back();
             s.root = root;
             return true;
         },
         show_text(&Settings::root)},
        {"RCNODE_DESKTOP_USER", "orangepi", "user whose desktop shows the camera page; its ~/.Xauthority is used",
         [](Settings& s, const std::string& v, std::string& why) {
             // The name goes into a path and a command line: a plain login name only.
             for (char c : v) {
                 bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-' || c == '.';
                 if (!ok) {
                     why = "not a user name (letters, digits, '.', '_', '-')";
                     return false;
                 }
             }
             if (v[0] == '-' || v == "." || v == "..") {
                 why = "not a user name";
                 return false;
             }
             s.desktop_user = v;
             return true;
         },
         show_text(&Settings::desktop_user)},
        {"RCNODE_MQTT_HOST", "localhost", "broker host", text_var(&Settings::mqtt_host),
         show_text(&Settings::mqtt_host)},
        {"RCNODE_MQTT_PORT", "1883", "broker port", int_var(&Settings::mqtt_port, 1, 65535),
         show_int(&Settings::mqtt_port)},
        {"RCNODE_MQTT_USER", "", "broker user name", text_var(&Settings::mqtt_user),
         show_text(&Settings::mqtt_user)},
        {"RCNODE_MQTT_PASSWORD", "", "broker password (never logged or printed)",
         text_var(&Settings::mqtt_password),
         [](const Settings& s) { return s.mqtt_password.empty() ? std::string() : std::string("********"); }},
        {"RCNODE_MQTT_CAFILE", "", "CA file; when set the broker connection uses TLS and is checked against it",
         [](Settings& s, const std::string& v, std::string& why) {
             if (access(v.c_str(), R_OK) != 0) {
                 why = "cannot read the file";
                 return false;
             }
             s.mqtt_cafile = v;
             return true;
         },
         show_text(&Settings::mqtt_cafile)},
        {"RCNODE_SETTINGS_URL", "http://localhost/api/v1/device/config", "settings service",
         url_var(&Settings::settings_url), show_text(&Settings::settings_url)},
        {"RCNODE_SETTINGS_TIMEOUT_S", "60", "longest the settings request may take at start; 0 waits without limit",
         [](Settings& s, const std::string& v, std::string& why) {
             long n = 0;
             if (!parse_int(v, 0, 86400, n, why))
                 return false;
             s.settings_timeout_s = n;
             return true;
         },
         [](const Settings& s) { return std::to_string(s.settings_timeout_s); }},
        {"RCNODE_CAMERA_URL", "https://localhost/?dev=", "camera page base URL; the device ID follows",
         url_var(&Settings::camera_url), show_text(&Settings::camera_url)},
        {"RCNODE_THERMAL_PATH", "/sys/class/thermal/thermal_zone0/temp", "CPU temperature source",
         text_var(&Settings::thermal_path), show_text(&Settings::thermal_path)},
        {"RCNODE_BACKEND", "board when built with wiringPi, else sim", "board or sim",
         [](Settings& s, const std::string& v, std::string& why) {
             if (v == "board")
                 s.backend = platform::Backend::Board;
             else if (v == "sim")
                 s.backend = platform::Backend::Sim;
             else {
                 why = "not board or sim";
                 return false;
             }
             s.backend_defaulted = false;
             return true;
         },
         [](const Settings& s) { return std::string(platform::backend_name(s.backend)); }},
        {"RCNODE_STARTUP_PAUSE_S", "20", "pause after model set-up at start",
         int_var(&Settings::startup_pause_s, 0, 3600), show_int(&Settings::startup_pause_s)},
        {"RCNODE_THREAD_DELAY_S", "5", "first pause of the camera and MQTT threads",
         int_var(&Settings::thread_delay_s, 0, 3600), show_int(&Settings::thread_delay_s)},
        {"RCNODE_TELEMETRY_DELAY_S", "15", "first pause of the telemetry thread",
         int_var(&Settings::telemetry_delay_s, 0, 3600), show_int(&Settings::telemetry_delay_s)},
        {"RCNODE_SIM_TRACE", "", "sim: file that receives one JSON line per platform call",
         [](Settings& s, const std::string& v, std::string&) {
             s.sim.trace_path = v;
             return true;
         },
         [](const Settings& s) { return s.sim.trace_path; }},
        {"RCNODE_SIM_BATTERY_V", "12.00", "sim: INA226 bus voltage, volts",
         [](Settings& s, const std::string& v, std::string& why) {
             // The bus register holds 0..65535 steps of 1.25 mV.
             return parse_double(v, 0.0, 81.9, s.sim.battery_v, why);
         },
         [](const Settings& s) { return show_double(s.sim.battery_v); }},
        {"RCNODE_SIM_CURRENT_A", "0.50", "sim: INA226 current, amperes (negative while charging)",
         [](Settings& s, const std::string& v, std::string& why) {
             return parse_double(v, -5.0, 5.0, s.sim.current_a, why);
         },
         [](const Settings& s) { return show_double(s.sim.current_a); }},
        {"RCNODE_SIM_I2C", "", "sim: I2C fault, absent (the bus does not open) or nowrite (register writes fail)",
         [](Settings& s, const std::string& v, std::string& why) {
             if (v == "absent")
                 s.sim.i2c = platform::I2cFault::Absent;
             else if (v == "nowrite")
                 s.sim.i2c = platform::I2cFault::NoWrite;
             else {
                 why = "not absent or nowrite";
                 return false;
             }
             return true;
         },
         [](const Settings& s) {
             switch (s.sim.i2c) {
             case platform::I2cFault::Absent: return std::string("absent");
             case platform::I2cFault::NoWrite: return std::string("nowrite");
             default: return std::string();
             }
         }},
        {"RCNODE_SIM_GPIO", "", "sim: fail makes wiringPiSetup fail",
         [](Settings& s, const std::string& v, std::string& why) {
             if (v != "fail") {
                 why = "not fail";
                 return false;
             }
             s.sim.gpio_fail = true;
             return true;
         },
         [](const Settings& s) { return std::string(s.sim.gpio_fail ? "fail" : ""); }},
    };
    return vars;
}

}  // namespace

const Settings& settings() { return g_settings; }

void config_set(const Settings& s) { g_settings = s; }

int config_load(std::string& error)
{
    Settings s;
    if (platform::board_available())
        s.backend = platform::Backend::Board;
    for (const Var& var : variables()) {
        const char* raw = std::getenv(var.name);
        if (!raw || !*raw)
            continue;  // unset or empty: the default
        std::string why;
        if (!var.parse(s, raw, why)) {
            error = std::string(var.name) + "=\"" + raw + "\": " + why;
            return -1;
        }
    }
    g_settings = s;
    return 0;
}

std::string root_path(const char* name)
{
    const std::string& root = g_settings.root;
    return root == "/" ? "/" + std::string(name) : root + "/" + name;
}

std::string desktop_path(const char* name) { return "/home/" + g_settings.desktop_user + "/" + name; }

std::string config_help()
{
    std::ostringstream os;
    os << "usage: rcnode [--help | --version | --print-config]\n\n"
          "rcnode is the controller daemon of the machine. It takes its settings from the\n"
          "environment:\n\n";
    for (const Var& var : variables()) {
        os << "  " << var.name << "\n      " << var.meaning << "\n      default: "
           << (*var.fallback ? var.fallback : "(empty)") << "\n";
    }
    return os.str();
}

std::string config_dump(const Settings& s)
{
    std::ostringstream os;
    for (const Var& var : variables())
        os << var.name << "=" << var.show(s) << "\n";
    return os.str();
}
