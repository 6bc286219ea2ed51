/*
 * Drives the configuration loader through the process environment: a test sets RCNODE_* variables,
 * calls config_load and compares the shared settings, their printed dump or the help text with
 * what it expects. The settings are one process-wide object, read through settings() and replaced
 * through config_set, so the fixture clears both that object and the environment between tests. A
 * table of refused values runs through one parameterised body, which also checks that a failed
 * load leaves the current settings in place. The last test takes its expected names from the
 * settings document, so that help, dump and documentation cannot drift apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/config.h"
#include "support/tempdir.h"

// POSIX leaves this declaration to the program. The array holds NAME=value strings and ends with a
// null pointer, where the loop in SetUp stops.
extern char** environ;

namespace {

// Every test starts from an environment without RCNODE_* variables.
class ConfigTest : public ::testing::Test {
protected:
    // Works in two passes, because unsetenv may move the entries of environ: removing a variable
    // inside the first loop could make it skip the next one.
    void SetUp() override
    {
        std::vector<std::string> names;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            // rfind from position 0 can only match at the start, so this is a prefix test. The
            // part before the equals sign is kept because unsetenv takes a bare name:
            // RCNODE_MQTT_PORT=18883 gives RCNODE_MQTT_PORT.
            if (entry.rfind("RCNODE_", 0) == 0)
                names.push_back(entry.substr(0, entry.find('=')));
        }
        for (const auto& n : names)
            unsetenv(n.c_str());
    }
    void TearDown() override
    {
        // Clears the variables again so that nothing a test set reaches later tests of the same
        // process, then puts the shared settings back to their defaults.
        SetUp();
        config_set(Settings{});
    }
};

TEST_F(ConfigTest, DefaultsAreTheSystemsFixedValues)
{
    std::string error;
    ASSERT_EQ(config_load(error), 0) << error;
    const Settings& s = settings();
    EXPECT_EQ(s.root, "/home/orangepi/car/master");
    EXPECT_EQ(root_path("zlog.conf"), "/home/orangepi/car/master/zlog.conf");
    EXPECT_EQ(desktop_path(".Xauthority"), "/home/orangepi/.Xauthority");
    EXPECT_EQ(s.mqtt_host, "localhost");
    EXPECT_EQ(s.mqtt_port, 1883);
    EXPECT_EQ(s.settings_url, "http://localhost/api/v1/device/config");
    EXPECT_EQ(s.settings_timeout_s, 60);
    EXPECT_EQ(s.camera_url, "https://localhost/?dev=");
    EXPECT_EQ(s.thermal_path, "/sys/class/thermal/thermal_zone0/temp");
    EXPECT_EQ(s.startup_pause_s, 20);
    EXPECT_EQ(s.thread_delay_s, 5);
    EXPECT_EQ(s.telemetry_delay_s, 15);
    EXPECT_EQ(s.log_max_mb, 256);
    EXPECT_TRUE(s.backend_defaulted);
    // The default backend depends on the machine running the test, so the expected value is worked
    // out with the same probe instead of being fixed.
    EXPECT_EQ(s.backend, platform::board_available() ? platform::Backend::Board : platform::Backend::Sim);
    EXPECT_DOUBLE_EQ(s.sim.battery_v, 12.0);
    EXPECT_DOUBLE_EQ(s.sim.current_a, 0.5);
}

TEST_F(ConfigTest, ReadsEveryVariable)
{
    setenv("RCNODE_ROOT", "/tmp/rc-root/", 1);
    setenv("RCNODE_DESKTOP_USER", "pi", 1);
    setenv("RCNODE_MQTT_HOST", "127.0.0.1", 1);
    setenv("RCNODE_MQTT_PORT", "18883", 1);
    setenv("RCNODE_MQTT_MAX_PACKET", "131072", 1);
    setenv("RCNODE_MQTT_USER", "car", 1);
    setenv("RCNODE_MQTT_PASSWORD", "s3cret", 1);
    setenv("RCNODE_SETTINGS_URL", "https://cfg.example/api", 1);
    // Zero is a valid timeout here, as it is for the startup pause and the log size below; the
    // table of refused values has -1 for this variable.
    setenv("RCNODE_SETTINGS_TIMEOUT_S", "0", 1);
    setenv("RCNODE_CAMERA_URL", "https://cam.example/?dev=", 1);
    setenv("RCNODE_THERMAL_PATH", "/tmp/temp", 1);
    setenv("RCNODE_BACKEND", "sim", 1);
    setenv("RCNODE_STARTUP_PAUSE_S", "0", 1);
    setenv("RCNODE_THREAD_DELAY_S", "1", 1);
    setenv("RCNODE_TELEMETRY_DELAY_S", "2", 1);
    setenv("RCNODE_SIM_TRACE", "/tmp/trace.jsonl", 1);
    setenv("RCNODE_SIM_BATTERY_V", "10.4", 1);
    setenv("RCNODE_SIM_CURRENT_A", "-1.25", 1);
    setenv("RCNODE_SIM_I2C", "nowrite", 1);
    setenv("RCNODE_SIM_GPIO", "fail", 1);
    setenv("RCNODE_SIM_SHELL", "fail", 1);
    setenv("RCNODE_TEST_FAIL_THREAD", "3", 1);
    setenv("RCNODE_MQTT_STATUS", "on", 1);
    setenv("RCNODE_SETTINGS_CACHE", "/tmp/rc-root/settings.last.json", 1);
    setenv("RCNODE_LOG_MAX_MB", "0", 1);
    std::string error;
    ASSERT_EQ(config_load(error), 0) << error;
    const Settings& s = settings();
    EXPECT_EQ(s.root, "/tmp/rc-root");  // trailing slash dropped
    EXPECT_EQ(root_path("log/log.log"), "/tmp/rc-root/log/log.log");
    EXPECT_EQ(desktop_path(".Xauthority"), "/home/pi/.Xauthority");
    EXPECT_EQ(s.mqtt_port, 18883);
    EXPECT_EQ(s.mqtt_max_packet, 131072);
    EXPECT_EQ(s.mqtt_password, "s3cret");
    EXPECT_EQ(s.settings_timeout_s, 0);
    EXPECT_EQ(s.backend, platform::Backend::Sim);
    EXPECT_FALSE(s.backend_defaulted);
    EXPECT_EQ(s.startup_pause_s, 0);
    EXPECT_EQ(s.telemetry_delay_s, 2);
    EXPECT_EQ(s.sim.trace_path, "/tmp/trace.jsonl");
    EXPECT_DOUBLE_EQ(s.sim.battery_v, 10.4);
    EXPECT_DOUBLE_EQ(s.sim.current_a, -1.25);
    EXPECT_EQ(s.sim.i2c, platform::I2cFault::NoWrite);
    EXPECT_TRUE(s.sim.gpio_fail);
    EXPECT_TRUE(s.sim.shell_fail);
    EXPECT_EQ(s.test_fail_thread, 3);
    EXPECT_TRUE(s.mqtt_status);
    EXPECT_EQ(s.settings_cache, "/tmp/rc-root/settings.last.json");
    EXPECT_EQ(s.log_max_mb, 0);

    std::string dump = config_dump(s);
    // The line feed in the pattern closes the value: without it, a dump with 188830 would match as
    // well.
    EXPECT_NE(dump.find("RCNODE_MQTT_PORT=18883\n"), std::string::npos);
    EXPECT_NE(dump.find("RCNODE_MQTT_PASSWORD=********\n"), std::string::npos);
    // Searches the whole dump, so the password may not turn up under another variable either.
    EXPECT_EQ(dump.find("s3cret"), std::string::npos);
    EXPECT_NE(dump.find("RCNODE_SIM_SHELL=fail\n"), std::string::npos);
    EXPECT_NE(dump.find("RCNODE_TEST_FAIL_THREAD=3\n"), std::string::npos);
    EXPECT_NE(dump.find("RCNODE_MQTT_STATUS=on\n"), std::string::npos);
}

// <root>/log/log.log must stay below the 256 bytes the log directory creation takes.
const std::string kLongestRoot = "/" + std::string(242, 'r');
// kLongestRoot has 243 characters, and "/log/log.log" adds 12 to make 255. One more character
// gives 256, which must be refused.
const std::string kTooLongRoot = kLongestRoot + "r";

TEST_F(ConfigTest, RootAsLongAsTheLogPathAllows)
{
    // With its final slash the value has 244 characters, as many as kTooLongRoot, yet it must
    // load: the slash is dropped and does not count towards the limit.
    setenv("RCNODE_ROOT", (kLongestRoot + "/").c_str(), 1);
    setenv("RCNODE_SIM_I2C", "noselect", 1);
    std::string error;
    ASSERT_EQ(config_load(error), 0) << error;
    EXPECT_EQ(root_path("log/log.log").size(), 255u);
    EXPECT_EQ(settings().sim.i2c, platform::I2cFault::NoSelect);
    EXPECT_NE(config_dump(settings()).find("RCNODE_SIM_I2C=noselect\n"), std::string::npos);
    // A variable that was not set still gets its line in the dump, with nothing after the equals
    // sign.
    EXPECT_NE(config_dump(settings()).find("RCNODE_TEST_FAIL_THREAD=\n"), std::string::npos);
}

// Holds bare pointers, so whatever they point to must outlive the tests. String literals do, and
// so does kTooLongRoot, being at namespace scope.
struct BadValue {
    const char* name;
    const char* value;
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter. PrintToString
// quotes and escapes the value, so the one with a line feed still prints on one line.
void PrintTo(const BadValue& c, std::ostream* os)
{
    *os << c.name << "=" << ::testing::PrintToString(std::string(c.value));
}

class ConfigBadValue : public ConfigTest, public ::testing::WithParamInterface<BadValue> {};

TEST_P(ConfigBadValue, IsRefusedNamingTheVariableAndKeepsTheSettings)
{
    Settings before;
    // Differs from the default host, so a load that fell back to defaults before failing would
    // show up below.
    before.mqtt_host = "kept";
    config_set(before);
    setenv(GetParam().name, GetParam().value, 1);
    std::string error;
    EXPECT_EQ(config_load(error), -1);
    // The message must begin with the variable's name and an equals sign; the rest of its wording
    // is left open.
    EXPECT_EQ(error.rfind(std::string(GetParam().name) + "=", 0), 0u) << error;
    EXPECT_EQ(settings().mqtt_host, "kept");
}

// Several entries sit at an edge: ports 0 and 65536 lie just outside 1 to 65535, and the
// twenty-digit port does not fit in 64 bits. Others, such as "18 83", "64k" and "1.5", start with
// a valid number and are refused only if the whole text is checked.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigBadValue,
    ::testing::Values(BadValue{"RCNODE_MQTT_PORT", "abc"}, BadValue{"RCNODE_MQTT_PORT", "0"},
                      BadValue{"RCNODE_MQTT_PORT", "65536"}, BadValue{"RCNODE_MQTT_PORT", "18 83"},
                      BadValue{"RCNODE_MQTT_PORT", "99999999999999999999"},
                      BadValue{"RCNODE_MQTT_MAX_PACKET", "1023"}, BadValue{"RCNODE_MQTT_MAX_PACKET", "268435456"},
                      BadValue{"RCNODE_MQTT_MAX_PACKET", "64k"}, BadValue{"RCNODE_ROOT", "relative/root"},
                      BadValue{"RCNODE_ROOT", "/tmp/a\"b"}, BadValue{"RCNODE_ROOT", "/tmp/a\nb"},
                      BadValue{"RCNODE_ROOT", "/tmp/a%d"}, BadValue{"RCNODE_ROOT", kTooLongRoot.c_str()},
                      BadValue{"RCNODE_DESKTOP_USER", "orangepi;reboot"}, BadValue{"RCNODE_DESKTOP_USER", "../root"},
                      BadValue{"RCNODE_BROWSER", "chromium --no-sandbox"}, BadValue{"RCNODE_BROWSER", "$(reboot)"},
                      BadValue{"RCNODE_BROWSER", "--kiosk"}, BadValue{"RCNODE_BROWSER", "/usr/bin/"},
                      BadValue{"RCNODE_MQTT_CAFILE", "/nonexistent/ca.pem"},
                      BadValue{"RCNODE_SETTINGS_URL", "ftp://host/x"}, BadValue{"RCNODE_SETTINGS_TIMEOUT_S", "-1"},
                      BadValue{"RCNODE_CAMERA_URL", "localhost/?dev="}, BadValue{"RCNODE_BACKEND", "gpio"},
                      BadValue{"RCNODE_STARTUP_PAUSE_S", "1.5"}, BadValue{"RCNODE_SIM_BATTERY_V", "nan"},
                      BadValue{"RCNODE_SIM_BATTERY_V", "twelve"}, BadValue{"RCNODE_SIM_CURRENT_A", "9"},
                      BadValue{"RCNODE_SIM_I2C", "broken"}, BadValue{"RCNODE_SIM_GPIO", "yes"},
                      BadValue{"RCNODE_SIM_SHELL", "1"}, BadValue{"RCNODE_TEST_FAIL_THREAD", "5"},
                      BadValue{"RCNODE_TEST_FAIL_THREAD", "x"}, BadValue{"RCNODE_MQTT_STATUS", "yes"},
                      BadValue{"RCNODE_SETTINGS_CACHE", "settings.json"},
                      BadValue{"RCNODE_LOG_MAX_MB", "-1"}, BadValue{"RCNODE_LOG_MAX_MB", "1.5"},
                      BadValue{"RCNODE_SETTINGS_CACHE", "/var/lib/rcnode/"}));

TEST_F(ConfigTest, EmptyValueMeansTheDefault)
{
    // A variable set to an empty string is still present in the environment, so this is a
    // different case from an unset one.
    setenv("RCNODE_MQTT_PORT", "", 1);
    std::string error;
    ASSERT_EQ(config_load(error), 0) << error;
    EXPECT_EQ(settings().mqtt_port, 1883);
}

using Names = std::vector<std::string>;

// Every line of `text` that matches `line`, its first group, sorted.
Names matches(const std::string& text, const std::regex& line)
{
    Names names;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        // The whole line must match, not a part of it. The groups in m point into l, so the name
        // is copied out before the next getline overwrites it.
        if (std::regex_match(l, m, line))
            names.push_back(m[1]);
    }
    // Duplicates are kept, so a name listed twice makes the comparison with the documented names
    // fail.
    std::sort(names.begin(), names.end());
    return names;
}

// The variables in the first column of the tables of docs/settings.md.
Names readme_variables()
{
    std::istringstream in(read_file(RCNODE_SETTINGS_DOC));
    Names names;
    const std::regex name("`(RCNODE_[A-Z0-9_]+)`");
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("| ", 0) != 0)
            continue;
        // The search starts after the leading bar and ends at the next one. From "| `RCNODE_A`,
        // `RCNODE_B` | text" both names are kept, while names mentioned in later columns are cut
        // off.
        const std::string first_cell = l.substr(0, l.find(" |", 1));
        for (std::sregex_iterator it(first_cell.begin(), first_cell.end(), name), end; it != end; ++it)
            names.push_back((*it)[1]);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ConfigTest, HelpListsEveryVariable)
{
    const Names documented = readme_variables();
    // Without this floor, a moved or reformatted document would give an empty list and a
    // misleading mismatch further down. The macro must be a string literal, since it is joined to
    // the message.
    ASSERT_GE(documented.size(), 20u) << "the settings tables were not found in " RCNODE_SETTINGS_DOC;
    // --help names each variable but the test seams (RCNODE_TEST_*) on a line of its own;
    // --print-config prints every one, one a line.
    Names for_operators;
    // copy_if keeps the sorted order, which the comparison with the sorted result of matches
    // relies on.
    std::copy_if(documented.begin(), documented.end(), std::back_inserter(for_operators),
                 [](const std::string& n) { return n.rfind("RCNODE_TEST_", 0) != 0; });
    ASSERT_LT(for_operators.size(), documented.size()) << "no test seam documented";
    EXPECT_EQ(matches(config_help(), std::regex(R"(  (RCNODE_[A-Z0-9_]+))")), for_operators);
    EXPECT_EQ(config_help().find("RCNODE_TEST_FAIL_THREAD"), std::string::npos);
    EXPECT_EQ(matches(config_dump(Settings{}), std::regex(R"((RCNODE_[A-Z0-9_]+)=.*)")), documented);
}

}  // namespace
