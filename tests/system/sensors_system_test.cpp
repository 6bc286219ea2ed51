// The daemon's power monitor start-up on the simulated board: a missing bus ends
// start-up, a bus that refuses writes only warns and the readings go out as 0.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon.h"
#include "support/tempdir.h"
#include "support/trace.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// True once every text stands in the log, false at the deadline. The log only grows,
// so waiting for each in turn within one deadline waits for all of them.
bool wait_for_all(const DaemonProcess& d, const std::vector<std::string_view>& texts, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (std::string_view t : texts) {
        // Past the deadline this still looks once.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!d.wait_for_log(t, left))
            return false;
    }
    return true;
}

size_t count(const std::string& haystack, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

class SensorsSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.write("Deviceld.txt", "RC010100000001\n");
        root.write("thermal", "41500\n");
    }
    // The board's temperature file in the root, with the test's own extra settings.
    std::vector<std::string> env(std::vector<std::string> extra) const
    {
        extra.push_back("RCNODE_THERMAL_PATH=" + root.file("thermal"));
        return extra;
    }
    TempDir root;
};

TEST_F(SensorsSystemTest, AbsentBusEndsStartupWithStatus4)
{
    DaemonProcess d(root.path(), env({"RCNODE_SIM_I2C=absent"}));
    ASSERT_TRUE(d.started()) << "cannot start " << RCNODE_BINARY;
    ASSERT_EQ(d.wait_exit(20s), 4) << d.log_text();
    const std::string l = d.log_text();
    EXPECT_NE(l.find("[FATAL] INA226 初始化失败！\n"), std::string::npos) << l;
    // Nothing after the monitor step ran: no device ID was read.
    EXPECT_EQ(l.find("INA226配置失败"), std::string::npos);
    EXPECT_NE(d.stderr_text().find("Failed to open I2C bus: "), std::string::npos);
}

TEST_F(SensorsSystemTest, RefusedWritesOnlyWarn)
{
    DaemonProcess d(root.path(), env({"RCNODE_SIM_I2C=nowrite"}));
    ASSERT_TRUE(d.started()) << "cannot start " << RCNODE_BINARY;
    // "ip:" comes after the monitor set-up, just before the threads start.
    ASSERT_TRUE(wait_for_all(d, {"[WARN] INA226配置失败\n", "[WARN] INA226校准失败\n", "[DEBUG] ip:"}, 15s))
        << d.log_text();
    EXPECT_TRUE(d.running());
    EXPECT_EQ(count(d.stderr_text(), "I2C write failed: "), 2u);
}

TEST_F(SensorsSystemTest, WorkingMonitorIsSetUpOverTheBus)
{
    DaemonProcess d(root.path(), env({}));
    ASSERT_TRUE(d.started()) << "cannot start " << RCNODE_BINARY;
    ASSERT_TRUE(d.wait_for_log("[DEBUG] ip:", 15s)) << d.log_text();
    const std::string l = d.log_text();
    EXPECT_EQ(l.find("INA226配置失败"), std::string::npos);
    EXPECT_EQ(l.find("INA226校准失败"), std::string::npos);
    auto ops = trace_compact(trace_ops(d.trace(), {"i2c_open", "i2c_slave", "i2c_write"}));
    EXPECT_EQ(ops, (std::vector<std::string>{"i2c_open(/dev/i2c-2)", "i2c_slave(0x40)", "i2c_write(0x00,0x41,0x27)",
                                             "i2c_write(0x05,0x01,0x4f)"}));
}

struct ReportCase {
    const char* name;
    std::vector<std::string> env;
    const char* readings;  // as the telemetry report carries them
    bool closed_bus;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class SensorsReportTest : public SensorsSystemTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(SensorsReportTest, ReportCarriesReadings)
{
    const ReportCase& c = GetParam();
    DaemonProcess d(root.path(), env(c.env));
    ASSERT_TRUE(d.started()) << "cannot start " << RCNODE_BINARY;
    // The first report comes about 3 s after the threads start.
    ASSERT_TRUE(d.wait_for_log(c.readings, 25s)) << d.log_text();
    const bool pointer_failed = d.stderr_text().find("Failed to send register address: ") != std::string::npos;
    EXPECT_EQ(pointer_failed, c.closed_bus);
}

INSTANTIATE_TEST_SUITE_P(Monitor, SensorsReportTest,
                         ::testing::Values(ReportCase{"refused_writes_read_zero",
                                                      {"RCNODE_SIM_I2C=nowrite"},
                                                      "\"V:\":\"0.00\",\"I:\":\"0.00\"",
                                                      true},
                                           ReportCase{"charging_battery",
                                                      {"RCNODE_SIM_BATTERY_V=11.60", "RCNODE_SIM_CURRENT_A=-0.25"},
                                                      "\"V:\":\"11.60\",\"I:\":\"-0.25\"",
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
