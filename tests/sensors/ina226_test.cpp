// I2C access and the INA226 driver against the simulated bus: the bytes on the wire,
// the register arithmetic and the closed-bus behaviour.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim.h"
#include "sensors/INA226.h"
#include "sensors/deviic.h"
#include "support/part_test.h"
#include "support/trace.h"

namespace {

using Compact = std::vector<std::string>;

// The driver keeps its bus handle and currentLSB outside any object, so they outlive a test. The
// fixture therefore closes the bus before the base class sets up or tears down the simulator
// around it.
class Ina226Test : public PartTest {
protected:
    Ina226Test() : PartTest(Start{.log = false}) {}
    void SetUp() override
    {
        i2c_close();
        PartTest::SetUp();
    }
    void TearDown() override
    {
        i2c_close();
        PartTest::TearDown();
    }
    // A fresh bus with these options, and the monitor as at process start.
    void reset(platform::SimOptions o)
    {
        // The close comes first, while the simulator that the handle was opened on is still in
        // place.
        i2c_close();
        SimRoot::reset_globals();
        root.reset_sim(o);
    }
    // The I2C operations traced since the last call.
    Compact i2c_ops()
    {
        auto all = root.trace();
        auto fresh = trace_since(all, seen_);
        // The position counts every traced event, not just the I2C ones, because trace_since works
        // on the unfiltered list. Filtering first would make the next call start at the wrong
        // place.
        seen_ = all.size();
        return trace_compact(trace_ops(fresh, {"i2c_open", "i2c_slave", "i2c_write", "i2c_read", "i2c_close"}));
    }
    void start_monitor()
    {
        ASSERT_TRUE(INA226_begin(2));
        ASSERT_TRUE(INA226_configure());
        ASSERT_TRUE(INA226_calibrate(0.1f, 5.0f));
        // The result is dropped on purpose: it moves the position past the set-up traffic, so a
        // test's next i2c_ops() shows just what the test itself caused.
        i2c_ops();
    }

private:
    size_t seen_ = 0;
};

platform::SimOptions with_fault(platform::I2cFault f)
{
    platform::SimOptions o;
    o.i2c = f;
    return o;
}

// The tail of a message printed for a failed call on a closed handle. It is built with strerror so
// that it matches the wording of the C library in use.
const std::string kEbadf = std::string(": ") + strerror(EBADF) + "\n";

TEST_F(Ina226Test, StartupPutsConfigurationAndCalibrationOnTheWire)
{
    EXPECT_TRUE(INA226_begin(2));
    EXPECT_TRUE(INA226_configure());
    EXPECT_TRUE(INA226_calibrate(0.1f, 5.0f));

    // Registers go out high byte first: 0x4127 as 0x41,0x27. The calibration is 0.00512 /
    // (currentLSB * shunt) = 0.00512 * 32767 / (5 * 0.1) = 335.53, cut to 335 = 0x014F.
    EXPECT_EQ(i2c_ops(), (Compact{"i2c_open(/dev/i2c-2)", "i2c_slave(0x40)", "i2c_write(0x00,0x41,0x27)",
                                  "i2c_write(0x05,0x01,0x4f)"}));
    EXPECT_EQ(currentLSB, 5.0f / 32767.0f);
    EXPECT_EQ(sim::ina226_register(0x00), 0x4127);
    EXPECT_EQ(sim::ina226_register(0x05), 0x014F);
}

TEST_F(Ina226Test, OtherBusNumberOpensItsOwnDevice)
{
    // The simulated board has bus 2 only.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(INA226_begin(7));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Failed to open I2C bus: ") + strerror(ENOENT) + "\n");
    // The failed open is still traced, and neither a select nor a close follows it.
    EXPECT_EQ(i2c_ops(), Compact{"i2c_open(/dev/i2c-7)"});
}

struct CalCase {
    float shunt_ohms, max_amps;
    uint16_t reg;  // calibration register written
};

TEST_F(Ina226Test, CalibrationTruncatesToLow16Bits)
{
    const CalCase cases[] = {
        {0.1f, 5.0f, 0x014F},  // 335.53
        {0.002f, 10.0f, 0x20C4},  // 8388.35
        {0.0001f, 1.0f, 0x9966},  // 1677670.5 = 0x199966: only the low 16 bits fit
    };
    for (const CalCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shunt_ohms << " ohm, " << c.max_amps << " A");
        // A new simulator for each case keeps a register value left by the previous case from
        // passing for this one's.
        reset({});
        ASSERT_TRUE(INA226_begin(2));
        EXPECT_TRUE(INA226_calibrate(c.shunt_ohms, c.max_amps));
        EXPECT_EQ(sim::ina226_register(0x05), c.reg);
        EXPECT_EQ(currentLSB, c.max_amps / 32767.0f);
    }
}

TEST_F(Ina226Test, NonsenseCalibrationIsRefusedWithoutWriting)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Zero, negative, NaN and infinite inputs are each tried. The last pair is positive and
    // finite, but its calibration would be about 3.4e13, far beyond 32 bits. The 0x199966 case in
    // the test above is accepted and truncated instead.
    const float cases[][2] = {{0.0f, 5.0f}, {-0.1f, 5.0f}, {0.1f, 0.0f},  {0.1f, -5.0f},
                              {nan, 5.0f},  {0.1f, inf},   {1e-12f, 5.0f}};
    ASSERT_TRUE(INA226_begin(2));
    i2c_ops();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c[0] << " ohm, " << c[1] << " A");
        // No case here could produce 0.25 as its step, so finding it afterwards shows that the
        // refusal came before currentLSB was stored.
        currentLSB = 0.25f;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(INA226_calibrate(c[0], c[1]));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("calibration refused"), std::string::npos);
        EXPECT_EQ(currentLSB, 0.25f);
        EXPECT_EQ(i2c_ops(), Compact{});
    }
}

// One raw register value and what the driver must make of it. The register also picks the function
// under test: 0x02 is read as bus voltage, anything else as current.
struct ReadCase {
    const char* name;
    uint8_t reg;
    uint16_t raw;
    float expected;
    const char* wire;  // the read as received
};

// GoogleTest finds this by argument type and prints the case's name in failures instead of its raw
// bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// The same float expression that calibration for 5 A must store in currentLSB, so expected
// currents carry the same rounding.
const float kLsb = 5.0f / 32767.0f;

class Ina226ReadTest : public Ina226Test, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Ina226ReadTest, ConvertsRegister)
{
    const ReadCase& c = GetParam();
    start_monitor();
    // Set after start_monitor(), so the raw value is in place for the read that follows whatever
    // the set-up did to the registers.
    sim::ina226_set_register(c.reg, c.raw);

    const float v = c.reg == 0x02 ? INA226_readBusVoltage() : INA226_readCurrent();

    EXPECT_FLOAT_EQ(v, c.expected);
    char pointer[32];
    snprintf(pointer, sizeof pointer, "i2c_write(0x%02x)", c.reg);
    // A register read is two operations: a one-byte write that sets the register pointer, then a
    // two-byte read, high byte first.
    EXPECT_EQ(i2c_ops(), (Compact{pointer, c.wire}));
}

// Bus voltage counts 1.25 mV per bit, unsigned: 0x2580 = 9600 gives 12 V and 0xFFFF = 65535 gives
// 81.91875 V. Current is a signed 16-bit count of kLsb, so the same 0xFFFF is -1 step there, and
// 0x7FFF = 32767 steps is the full 5 A.
INSTANTIATE_TEST_SUITE_P(
    Registers, Ina226ReadTest,
    ::testing::Values(ReadCase{"bus_12V", 0x02, 0x2580, 12.0f, "i2c_read(0x25,0x80)"},
                      ReadCase{"bus_zero", 0x02, 0x0000, 0.0f, "i2c_read(0x00,0x00)"},
                      ReadCase{"bus_top_bit_is_unsigned", 0x02, 0xFFFF, 81.91875f, "i2c_read(0xff,0xff)"},
                      ReadCase{"current_minus_one_bit", 0x04, 0xFFFF, -kLsb, "i2c_read(0xff,0xff)"},
                      ReadCase{"current_most_negative", 0x04, 0x8000, -32768 * kLsb, "i2c_read(0x80,0x00)"},
                      ReadCase{"current_full_scale", 0x04, 0x7FFF, 5.0f, "i2c_read(0x7f,0xff)"},
                      ReadCase{"current_low_byte_only", 0x04, 0x0001, kLsb, "i2c_read(0x00,0x01)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ina226Test, ReadsTheSimulatedBattery)
{
    platform::SimOptions o;
    o.battery_v = 11.6;
    o.current_a = -0.25;
    reset(o);
    start_monitor();
    // The tolerance is one 1.25 mV register step.
    EXPECT_NEAR(INA226_readBusVoltage(), 11.6f, 0.00125f);
    // The truncated calibration (335 for 335.53) costs the chip about 0.2 %.
    EXPECT_NEAR(INA226_readCurrent(), -0.25f, 0.25f * 0.002f);
}

TEST_F(Ina226Test, ClosedBusReadsZeroAndSaysWhy)
{
    start_monitor();
    INA226_end();
    // This also clears the set-up and close from the pending operations.
    EXPECT_EQ(i2c_ops(), Compact{"i2c_close()"});

    testing::internal::CaptureStderr();
    // A failed read returns 0, the same value as a true zero reading, so the message is the only
    // thing that tells them apart. Each call is captured separately to tie its message to it.
    EXPECT_EQ(INA226_readBusVoltage(), 0.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to send register address" + kEbadf);
    testing::internal::CaptureStderr();
    EXPECT_EQ(INA226_readCurrent(), 0.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to send register address" + kEbadf);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(INA226_configure());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "I2C write failed" + kEbadf);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(i2c_set_slave_address(0x40));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to set slave address" + kEbadf);

    // A second close finds nothing open.
    i2c_close();
    INA226_end();
    // The whole trace is searched from its start, so the count covers the INA226_end() above and
    // both later closes: only the first reached the bus.
    EXPECT_EQ(trace_ops(trace_since(read_trace(root.file("trace.jsonl")), 0), "i2c_close").size(), 1u);
}

TEST_F(Ina226Test, AbsentBusFailsBegin)
{
    reset(with_fault(platform::I2cFault::Absent));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(INA226_begin(2));
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix. The error text after it is left open, and the size
    // check only requires that there is one.
    EXPECT_EQ(err.rfind("Failed to open I2C bus: ", 0), 0u) << err;
    EXPECT_GT(err.size(), strlen("Failed to open I2C bus: \n"));

    INA226_end();  // nothing is open: no close reaches the bus
    testing::internal::CaptureStderr();
    EXPECT_EQ(INA226_readBusVoltage(), 0.0f);
    // The write is traced even though no bus is open, so the trace records attempts and not just
    // successes.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to send register address" + kEbadf);
    // The pointer write fails, so no read is attempted.
    EXPECT_EQ(i2c_ops(), (Compact{"i2c_open(/dev/i2c-2)", "i2c_write(0x02)"}));
}

TEST_F(Ina226Test, FailedSelectClosesTheBusAgain)
{
    reset(with_fault(platform::I2cFault::NoSelect));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(INA226_begin(2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Failed to set slave address: ") + strerror(EBUSY) + "\n");
    // When the select fails, INA226_begin() itself releases the handle it opened; the caller has
    // nothing to clean up.
    EXPECT_EQ(i2c_ops(), (Compact{"i2c_open(/dev/i2c-2)", "i2c_slave(0x40)", "i2c_close()"}));

    // Closed: a read fails on the handle, and a later end closes nothing more.
    testing::internal::CaptureStderr();
    EXPECT_EQ(INA226_readBusVoltage(), 0.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to send register address" + kEbadf);
    INA226_end();
    // The attempted pointer write is the only new operation: INA226_end() added no second close.
    EXPECT_EQ(i2c_ops(), Compact{"i2c_write(0x02)"});
}

TEST_F(Ina226Test, RefusedWritesFailSetupButKeepCurrentLsb)
{
    // Opening and selecting still work under this fault, so INA226_begin() succeeds and the
    // failures start with the first write.
    reset(with_fault(platform::I2cFault::NoWrite));
    ASSERT_TRUE(INA226_begin(2));

    testing::internal::CaptureStderr();
    EXPECT_FALSE(INA226_configure());
    EXPECT_FALSE(INA226_calibrate(0.1f, 5.0f));
    // currentLSB takes the new value even though the chip did not accept the calibration. A
    // refused calibration, by contrast, leaves it alone.
    EXPECT_EQ(currentLSB, 5.0f / 32767.0f);
    EXPECT_EQ(INA226_readBusVoltage(), 0.0f);
    const std::string err = testing::internal::GetCapturedStderr();
    size_t writes = 0;
    // Counts the message's occurrences, resuming one character past each hit. Two are expected,
    // from configure and calibrate; the voltage read fails while sending its pointer and reports
    // that differently.
    for (size_t at = err.find("I2C write failed: "); at != std::string::npos;
         at = err.find("I2C write failed: ", at + 1)) {
        ++writes;
    }
    EXPECT_EQ(writes, 2u) << err;
    EXPECT_NE(err.find("Failed to send register address: "), std::string::npos) << err;
    EXPECT_EQ(err.find("I2C read failed"), std::string::npos) << err;
}

}  // namespace
