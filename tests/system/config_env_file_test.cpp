// rcnode --env-file: the settings the service would run with, from its environment file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/daemon.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

// Runs the program to its end and only then collects its output, so both texts are complete. A
// process still running after 10 s gives status -1, which no test here accepts.
Outcome run(const TempDir& root, std::vector<std::string> env, std::vector<std::string> args)
{
    DaemonProcess d(root.path(), std::move(env), std::move(args));
    auto status = d.wait_exit(10s);
    return {status.value_or(-1), d.stdout_text(), d.stderr_text()};
}

TEST(EnvFile, PrintConfigShowsTheFilesValuesNotTheCallersWithThePasswordMasked)
{
    TempDir root;
    // Each line tries one form the parser must take: a comment, a blank line, a plain value,
    // spaces around name and value, double quotes around a value with a space, and single quotes.
    root.write("rcnode.env", "# the service's settings\n\n"
                             "RCNODE_ROOT=" +
                                 root.path() +
                                 "\n"
                                 "RCNODE_BACKEND=sim\n"
                                 "  RCNODE_MQTT_PORT = 18831  \n"
                                 "RCNODE_MQTT_PASSWORD=\"hunter 2\"\n"
                                 "RCNODE_CAMERA_URL='https://cam.example/?dev='\n");
    Outcome r =
        run(root, {"RCNODE_MQTT_HOST=from-the-caller"}, {"--print-config", "--env-file", root.file("rcnode.env")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("RCNODE_MQTT_PORT=18831\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("RCNODE_MQTT_PASSWORD=********\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("RCNODE_CAMERA_URL=https://cam.example/?dev=\n"), std::string::npos) << r.out;
    // The service gets only what the file holds.
    EXPECT_NE(r.out.find("RCNODE_MQTT_HOST=localhost\n"), std::string::npos) << r.out;
    // Searches for the part before the space, so a password cut at the space and printed in part
    // is caught too.
    EXPECT_EQ(r.out.find("hunter"), std::string::npos);
}

TEST(EnvFile, ABadFileIsRefusedNamingWhere)
{
    TempDir root;
    root.write("bad-line.env", "RCNODE_BACKEND=sim\nthis is not a setting\n");
    root.write("bad-quote.env", "RCNODE_MQTT_PASSWORD=\"open\n");
    root.write("bad-value.env", "RCNODE_MQTT_PORT=abc\n");
    // The expected messages follow how far each file gets. A missing file is named without a line
    // number; a syntax error adds the line, 2 for bad-line.env because its first line is valid;
    // bad-value.env parses well and fails only when the port is checked, so the setting is named
    // instead of the file. The last case ends before any file is opened.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--print-config", "--env-file", root.file("missing.env")}, root.file("missing.env") + ": No such file"},
        {{"--print-config", "--env-file", root.file("bad-line.env")},
         root.file("bad-line.env") + ":2: not a NAME=value"},
        {{"--print-config", "--env-file", root.file("bad-quote.env")},
         root.file("bad-quote.env") + ":1: the quoted value of RCNODE_MQTT_PASSWORD"},
        {{"--print-config", "--env-file", root.file("bad-value.env")}, "RCNODE_MQTT_PORT=\"abc\""},
        {{"--print-config", "--env-file"}, "--env-file needs a file"},
    };
    for (const Case& c : cases) {
        Outcome r = run(root, {}, c.args);
        EXPECT_EQ(r.status, 64) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refusal leaves standard output empty, so a caller reading it never gets half a
        // listing.
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
