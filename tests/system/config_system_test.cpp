// The daemon's command line: settings listed, masked, and a bad one refused by name.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/daemon.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// With an empty args the daemon starts normally and would not end by itself; the 10 s limit then
// turns a setting wrongly accepted into status -1 instead of a test that hangs.
Outcome run(const TempDir& root, std::vector<std::string> env, std::vector<std::string> args)
{
    DaemonProcess d(root.path(), std::move(env), std::move(args));
    auto status = d.wait_exit(10s);
    return {status.value_or(-1), d.stdout_text(), d.stderr_text()};
}

TEST(CommandLine, PrintConfigListsTheSettingsInForceWithThePasswordMasked)
{
    TempDir root;
    Outcome r = run(root, {"RCNODE_MQTT_PASSWORD=hunter2", "RCNODE_MQTT_PORT=18830"}, {"--print-config"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The test passes neither the root nor the backend in env, yet both must be listed: the output
    // covers the settings in force, not just those given here.
    EXPECT_NE(r.out.find("RCNODE_ROOT=" + root.path() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("RCNODE_MQTT_PORT=18830\n"), std::string::npos) << r.out;
    // The mask has eight stars for a password of seven characters, so it does not give away the
    // length.
    EXPECT_NE(r.out.find("RCNODE_MQTT_PASSWORD=********\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
    EXPECT_NE(r.out.find("RCNODE_BACKEND=sim\n"), std::string::npos) << r.out;
    // Only prints: nothing is written under the root.
    EXPECT_FALSE(root.exists("zlog.conf"));
}

TEST(CommandLine, HelpAndVersion)
{
    TempDir root;
    Outcome help = run(root, {}, {"--help"});
    EXPECT_EQ(help.status, 0);
    // Looks for the names alone, which leaves the wording and layout of the help text free to
    // change.
    for (const char* name : {"RCNODE_ROOT", "RCNODE_MQTT_HOST", "RCNODE_MQTT_CAFILE", "RCNODE_SETTINGS_TIMEOUT_S",
                             "RCNODE_CAMERA_URL", "RCNODE_BACKEND", "RCNODE_STARTUP_PAUSE_S", "RCNODE_SIM_I2C"})
        EXPECT_NE(help.out.find(name), std::string::npos) << name;

    Outcome version = run(root, {}, {"--version"});
    EXPECT_EQ(version.status, 0);
    // rfind with position 0 matches only at the start, so the output must begin with the program's
    // name while the version after it stays open.
    EXPECT_EQ(version.out.rfind("rcnode ", 0), 0u) << version.out;
}

// Scripts (scripts/sim.sh) take the models from here; it needs no settings and writes nothing.
TEST(CommandLine, ListModelsPrintsEachKeyWithItsName)
{
    TempDir root;
    // The port is bad on purpose: the same value ends a normal run with status 64 in the last
    // test, so status 0 here shows that listing the models does not depend on valid settings.
    Outcome r = run(root, {"RCNODE_MQTT_PORT=abc"}, {"--list-models"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A model added later comes after these.
    const std::string six = "0101\tcar 0101\n"
                            "0102\tcar 0102\n"
                            "0201\ttank 0201\n"
                            "0202\ttank 0202\n"
                            "0301\tboat 0301\n"
                            "0401\tpan-tilt head 0401\n";
    // Compares only as many characters as the six lines have. Shorter output is no error for
    // substr; it simply compares unequal and is shown.
    EXPECT_EQ(r.out.substr(0, six.size()), six);
    EXPECT_FALSE(root.exists("zlog.conf"));
}

TEST(CommandLine, BadSettingStopsBeforeAnythingRuns)
{
    TempDir root;
    Outcome r = run(root, {"RCNODE_MQTT_PORT=abc"}, {});
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("RCNODE_MQTT_PORT=\"abc\""), std::string::npos) << r.err;
    // Neither the log configuration nor the log directory may exist, which shows that the settings
    // are checked before logging is set up under the root.
    EXPECT_FALSE(root.exists("zlog.conf"));
    EXPECT_FALSE(root.exists("log"));
}

}  // namespace
