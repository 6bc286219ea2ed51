// Outside text on its way into the log through each line that carries it: a line feed or
// a carriage return in a new ID, a date, a download notice, a kept settings answer, the
// version file, the ID file or a backup never starts a log line of its own nor writes over
// one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>

#include "cloud/settings_cache.h"
#include "common/config.h"
#include "common/protocol.h"
#include "identity/id_backup.h"
#include "identity/fileopen.h"
#include "mqtt/mqtt.h"
#include "sensors/heat.h"
#include "support/part_test.h"

namespace {

// A whole log line, as a forger would put it after the break.
const std::string kForged = "2026-12-31 12:00:00.000 [ERROR] forged";

// Hands a message straight to the MQTT callback, with no broker or connection. The casts are
// needed because the mosquitto struct has non-const pointers; the payload is borrowed from the
// caller's string for the length of the call.
void deliver(const std::string& payload)
{
    mosquitto_message m{};
    m.topic = const_cast<char*>("app2dev/RC010100000001");
    m.payload = const_cast<char*>(payload.data());
    m.payloadlen = static_cast<int>(payload.size());
    on_message(nullptr, nullptr, &m);
}

// provoke is a plain function pointer, so the lambdas in the table cannot capture anything; they
// reach kForged because it is at namespace scope.
struct LineCase {
    const char* name;
    void (*provoke)(const SimRoot& root);
    std::string logged;  // the line as it must stand in the log, the break escaped
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// Replaces the startup pause, 20 seconds by default, with none.
Settings no_pause()
{
    Settings s;
    s.startup_pause_s = 0;
    return s;
}

class OutsideTextInTheLog : public PartTest, public ::testing::WithParamInterface<LineCase> {
public:
    OutsideTextInTheLog() : PartTest(Start{.settings = no_pause()}) {}
};

// Each case sends its text through the real code path and then reads back the whole log.
TEST_P(OutsideTextInTheLog, NeverBreaksALine)
{
    GetParam().provoke(root);
    const std::string log = root.log();
    // This has to hold for the checks after it to mean anything: an empty log would pass them all.
    EXPECT_NE(log.find(GetParam().logged), std::string::npos) << log;
    EXPECT_EQ(log.find('\r'), std::string::npos) << log;
    // Splits at real line feeds only. An escaped break leaves kForged in the middle of a line,
    // which is allowed; at the start of one it is a failure.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.rfind(kForged, 0), 0u) << "a forged line in\n" << log;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, OutsideTextInTheLog,
    ::testing::Values(
        LineCase{"new_id",
                 [](const SimRoot& root) {
                     root.write("Deviceld.txt", "RC010100000001\n");
                     // Here the break is in the new ID and the date is well formed; the next case
                     // turns this round, so each field is tested by itself.
                     deliver(protocol::rename_command("RC01\n" + kForged, "202412251430"));
                 },
                 "拒绝改名: RC01\\n" + kForged + "\n"},
        LineCase{"change_date",
                 [](const SimRoot& root) {
                     root.write("Deviceld.txt", "RC010100000001\n");
                     deliver(protocol::rename_command("RC010100000002", "2024\n" + kForged));
                 },
                 "拒绝改名: 2024\\n" + kForged + "\n"},
        LineCase{"download_notice",
                 [](const SimRoot&) {
                     // The name goes through json_string so that the payload stays valid JSON. The
                     // line feed becomes a real one only once the payload has been parsed.
                     deliver(R"({"down":{"site":{"name":)" + protocol::json_string("fw\n" + kForged) +
                             R"(,"url":"http://x/fw"}}})");
                 },
                 "Site Name: fw\\n" + kForged + "\n"},
        LineCase{"kept_settings_answer",
                 [](const SimRoot& root) {
                     root.write("cache.json", R"({"device_id":)" + protocol::json_string("RC01\n" + kForged) +
                                                  R"(,"saved":1,"enable_buzzer":true,"warn_voltage":11.0,)"
                                                  R"("err_voltage":10.5,"shot_speed":0.5})");
                     ::chmod(root.file("cache.json").c_str(), 0600);
                     // Changes a copy of the current settings and puts it back whole, so only the
                     // cache path differs from what the fixture set up.
                     Settings s = settings();
                     s.settings_cache = root.file("cache.json");
                     config_set(s);
                     settings_cache_settle(false);
                 },
                 "kept for device RC01\\n" + kForged + ", not "},
        LineCase{"version_file",
                 [](const SimRoot& root) {
                     // A carriage return carries the break here: on a terminal it moves back to
                     // the start of the line, and the rest overwrites what stood there. The
                     // expected text stops after 24 characters of kForged, just its timestamp and
                     // a space.
                     root.write("version.conf", "1.4\r" + kForged + "\n");
                     program_version();
                 },
                 "读取到文件内容: 1.4\\r" + kForged.substr(0, 24)},
        LineCase{"id_file",
                 [](const SimRoot& root) {
                     // The logged line ends early: "RC0101" and the carriage return are 7 bytes,
                     // and 22 more from kForged make 29.
                     root.write("Deviceld.txt", "RC0101\r" + kForged + "\n");
                     Device_File_Init();
                 },
                 "读取到文件内容: RC0101\\r" + kForged.substr(0, 22) + "\n"},
        LineCase{"backup",
                 [](const SimRoot& root) {
                     // More of the text is expected than for the ID file: 7 bytes and 32 from
                     // kForged, 39 in all, before the line ends.
                     root.write("deviceback/Deviceld.txt.202401010800", "RC0101\r" + kForged + "\n");
                     read_device_back_fail();
                 },
                 "读取到备份文件内容: RC0101\\r" + kForged.substr(0, 32) + "\n"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

}  // namespace
