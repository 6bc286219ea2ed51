// Settings, from the environment (the service's environment file on a board).
#pragma once

#include <string>

#include "platform/backend.h"

struct Settings {
    std::string root = "/home/orangepi/car/master";
    std::string desktop_user = "orangepi";
    std::string display;  // the browser's X display; empty: ":0"
    std::string browser = "chromium-browser";  // Debian names it chromium
    std::string mqtt_host = "localhost";
    int mqtt_port = 1883;
    std::string mqtt_user;
    std::string mqtt_password;
    std::string mqtt_cafile;
    // Largest MQTT packet the broker may send: the command cap (kCommandMaxBytes in
    // mqtt/mqtt.h) and 1 KiB for the topic and the headers. A larger publish is dropped by
    // the broker rather than read whole into memory.
    int mqtt_max_packet = 4 * 1024 + 1024;
    std::string settings_url = "http://localhost/api/v1/device/config";
    long settings_timeout_s = 60;
    std::string camera_url = "https://localhost/?dev=";
    std::string thermal_path = "/sys/class/thermal/thermal_zone0/temp";
    bool mqtt_status = false;  // availability on dev2app/<ID>/status
    std::string settings_cache;  // last settings answer taken; empty: none kept
    // Most the log folder keeps, MiB (a day of 10 Hz driving writes about 195 MB); 0: no limit.
    long log_max_mb = 256;
    platform::Backend backend = platform::Backend::Sim;
    bool backend_defaulted = true;  // RCNODE_BACKEND unset: board when the library loads
    std::string wiringpi_lib = platform::kWiringPiLibrary;
    int startup_pause_s = 20;
    int thread_delay_s = 5;
    int telemetry_delay_s = 15;
    int watchdog_rt_priority = 0;  // SCHED_FIFO priority of the watchdog thread, 0: normal scheduling
    int test_fail_thread = -1;  // the service thread whose creation is made to fail, -1 none
    platform::SimOptions sim;
};

// The settings in force: the defaults until config_load succeeds.
const Settings& settings();

// Reads every RCNODE_* variable from the environment. On a malformed value returns -1
// and puts a message naming the variable into error; the settings stay unchanged.
int config_load(std::string& error);

// For tests: replaces the settings in force.
void config_set(const Settings& s);

// <root>/<name>
std::string root_path(const char* name);
// /home/<desktop user>/<name>
std::string desktop_path(const char* name);

// The --help text (every variable with its default) and the --print-config text
// (effective values, password masked).
std::string config_help();
std::string config_dump(const Settings& s);
