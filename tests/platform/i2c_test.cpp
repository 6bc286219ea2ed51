// The simulated INA226 behind the I2C seam.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>

#include "platform/backend.h"
#include "platform/i2c.h"
#include "platform/sim.h"
#include "support/tempdir.h"
#include "support/trace.h"

namespace {

// Leaves each test with an open handle already addressed to the chip at 0x40. Tests that need
// other options call start again, which replaces the board and the handle.
class Ina226 : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    void TearDown() override { sim::reset(); }

    // A fresh board with these options, the bus open and the chip addressed.
    void start(platform::SimOptions o)
    {
        // The options come by value, so every start can add the trace path whatever the caller
        // set.
        o.trace_path = dir.file("trace.jsonl");
        ASSERT_EQ(platform::select_backend(platform::Backend::Sim, o), 0);
        fd = platform::i2c_open("/dev/i2c-2", O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(platform::i2c_select_slave(fd, 0x40), 0);
    }

    ssize_t write_reg(uint8_t reg, uint16_t v)
    {
        // Registers travel high byte first: writing 0x014F to register 0x05 sends 0x05, 0x01,
        // 0x4F.
        uint8_t b[3] = {reg, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        return platform::i2c_write(fd, b, 3);
    }

    // Pointer write then a 2-byte read, as the driver does; -1 on failure.
    long read_reg(uint8_t reg)
    {
        if (platform::i2c_write(fd, &reg, 1) != 1)
            return -1;
        uint8_t b[2];
        if (platform::i2c_read(fd, b, 2) != 2)
            return -1;
        // The first byte read is the high one. The wider return type keeps -1 apart from a
        // register that holds 0xFFFF.
        return b[0] << 8 | b[1];
    }

    TempDir dir;
    int fd = -1;
};

TEST_F(Ina226, PowerOnRegistersAndWireTrace)
{
    // 0x2580 is 9600 steps of 1.25 mV, a battery of 12 V by default. Current reads 0 because
    // calibration starts at 0.
    struct {
        uint8_t reg;
        long value;
    } cases[] = {
        {0x00, 0x4127}, {0x05, 0x0000}, {0x04, 0x0000}, {0x02, 0x2580}, {0xFE, 0x5449}, {0xFF, 0x2260},
    };
    for (auto c : cases)
        EXPECT_EQ(read_reg(c.reg), c.value) << "register " << int(c.reg);
    auto ev = read_trace(dir.file("trace.jsonl"));
    // The first four events are the open and the address choice made by start, then the pointer
    // write and the read of the first register.
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(trace_compact(trace_since(ev, 0)).at(0), "i2c_open(/dev/i2c-2)");
    EXPECT_EQ(trace_compact(ev[1]), "i2c_slave(0x40)");
    EXPECT_EQ(ev[1].address, 0x40);
    EXPECT_EQ(trace_compact(ev[2]), "i2c_write(0x00)");
    EXPECT_EQ(trace_compact(ev[3]), "i2c_read(0x41,0x27)");
}

TEST_F(Ina226, RegisterWritesAndPointerRule)
{
    ASSERT_EQ(write_reg(0x00, 0x4527), 3);
    ASSERT_EQ(write_reg(0x05, 0x014F), 3);
    EXPECT_EQ(sim::ina226_register(0x00), 0x4527);
    EXPECT_EQ(sim::ina226_register(0x05), 0x014F);
    // The 3-byte write moved the pointer: a read without a pointer write reads calibration.
    uint8_t b[2];
    // Read directly, not through read_reg, which would set the pointer itself and hide the rule.
    ASSERT_EQ(platform::i2c_read(fd, b, 2), 2);
    EXPECT_EQ(b[0] << 8 | b[1], 0x014F);
    // The transfer still counts as successful with 3 bytes; only the value is dropped.
    EXPECT_EQ(write_reg(0xFE, 0x1234), 3);  // read-only: ignored by the chip
    EXPECT_EQ(read_reg(0xFE), 0x5449);
    ASSERT_EQ(write_reg(0x00, 0x8000), 3);  // reset bit: back to power-on
    EXPECT_EQ(read_reg(0x05), 0);
    EXPECT_EQ(read_reg(0x00), 0x4127);
}

TEST_F(Ina226, TransfersThatBreakTheChipRulesFail)
{
    // Two bytes are neither a pointer alone nor a pointer with a full 16-bit value.
    uint8_t two[2] = {0x05, 0x01};
    errno = 0;
    EXPECT_EQ(platform::i2c_write(fd, two, 2), -1);
    EXPECT_EQ(errno, EIO);
    // Selecting a register the chip does not have fails at the pointer write already.
    uint8_t missing = 0x10;
    EXPECT_EQ(platform::i2c_write(fd, &missing, 1), -1);
    EXPECT_EQ(errno, EIO);
    uint8_t one[1];
    EXPECT_EQ(platform::i2c_read(fd, one, 1), -1);
    EXPECT_EQ(errno, EIO);
    // The refused two-byte write must not have stored half a value in the calibration register.
    EXPECT_EQ(sim::ina226_register(0x05), 0);
}

// A current in amperes, the calibration written, and the raw register bits expected; negative
// currents appear as two's complement.
struct CurrentCase {
    double current_a;
    uint16_t calibration;
    uint16_t expected;
};

void PrintTo(const CurrentCase& c, std::ostream* os) { *os << c.current_a << " A, calibration " << c.calibration; }

class Ina226Current : public Ina226, public ::testing::WithParamInterface<CurrentCase> {};

// currentLSB = 0.00512 / (CAL x 0.1 ohm); the register is current / currentLSB, signed.
TEST_P(Ina226Current, FollowsTheWrittenCalibration)
{
    const CurrentCase& c = GetParam();
    platform::SimOptions o;
    o.current_a = c.current_a;
    start(o);
    // Has to follow start, which puts the calibration back to 0.
    ASSERT_EQ(write_reg(0x05, c.calibration), 3);
    EXPECT_EQ(read_reg(0x04), c.expected);
}

// With calibration 335 one step is 0.00512 / 33.5 = 152.836 uA, so 0.5 A gives 3271.48, rounded to
// 3271. For -10000 the bits are 65536 - 10000 = 0xD8F0. At 100 A the quotient passes 32767 and is
// held there. Calibration 0 must give 0, not a division by zero.
INSTANTIATE_TEST_SUITE_P(Cases, Ina226Current,
                         ::testing::Values(CurrentCase{1.0, 512, 10000},  // LSB 100 uA
                                           CurrentCase{-1.0, 512, 0xD8F0},  // -10000
                                           CurrentCase{0.5, 335, 3271},  // 0.5 / 152.836 uA
                                           CurrentCase{-0.5, 335, 0xF339},  // -3271
                                           CurrentCase{0.00005, 512, 1},  // 0.5 LSB rounds up
                                           CurrentCase{100.0, 335, 0x7FFF},  // clamped
                                           CurrentCase{-100.0, 335, 0x8000},  // clamped
                                           CurrentCase{0.5, 0, 0}));  // no calibration

TEST_F(Ina226, BusVoltageInSteps)
{
    // One step is 1.25 mV. 12.0006 V is 9600.48 steps and rounds down, 12.0007 V is 9600.56 and
    // rounds up. 50 V would be 40000 steps and is held at 0x7FFF; negative voltages give 0.
    struct {
        double volts;
        uint16_t expected;
    } cases[] = {
        {12.00, 9600}, {11.0, 8800}, {12.0006, 9600}, {12.0007, 9601}, {0.0, 0}, {-1.0, 0}, {50.0, 0x7FFF},
    };
    for (auto c : cases) {
        platform::SimOptions o;
        o.battery_v = c.volts;
        start(o);
        EXPECT_EQ(read_reg(0x02), c.expected) << c.volts << " V";
    }
}

TEST_F(Ina226, ForcedValuesStayUntilReset)
{
    struct {
        uint8_t reg;
        uint16_t value;
    } cases[] = {{0x02, 0x2580}, {0x04, 0xFFFF}, {0x04, 0x8000}, {0x00, 0x0000}};
    for (auto c : cases) {
        start({});
        // Forced before the writes below, which would otherwise change the result: a new
        // calibration recomputes the current, and the configuration write would replace the forced
        // 0x0000.
        sim::ina226_set_register(c.reg, c.value);
        ASSERT_EQ(write_reg(0x05, 0x0200), 3);
        ASSERT_EQ(write_reg(0x00, 0x4127), 3);
        EXPECT_EQ(read_reg(c.reg), c.value) << "register " << int(c.reg);
    }
    sim::reset();
    // After reset the registers are back at their power-on values, with no forced value left.
    EXPECT_EQ(sim::ina226_register(0x04), 0);
    EXPECT_EQ(sim::ina226_register(0x00), 0x4127);
}

TEST_F(Ina226, NoWriteRefusesEveryWriteButAnswersReads)
{
    platform::SimOptions o;
    o.i2c = platform::I2cFault::NoWrite;
    start(o);
    errno = 0;
    EXPECT_EQ(write_reg(0x05, 0x014F), -1);
    EXPECT_EQ(errno, EIO);
    // Even a bare pointer write is refused, so a driver under this fault cannot choose which
    // register it reads.
    uint8_t ptr = 0x02;
    EXPECT_EQ(platform::i2c_write(fd, &ptr, 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(sim::ina226_register(0x05), 0);
    uint8_t b[2];
    ASSERT_EQ(platform::i2c_read(fd, b, 2), 2);  // the pointer never moved: configuration
    EXPECT_EQ(b[0] << 8 | b[1], 0x4127);
}

TEST_F(Ina226, OpeningFailsWithoutTheChip)
{
    // One row removes the chip and the others name a different bus. The path must match as a
    // whole: /dev/i2c-20 begins with the right name and still fails.
    struct {
        const char* path;
        platform::I2cFault fault;
    } cases[] = {
        {"/dev/i2c-2", platform::I2cFault::Absent},
        {"/dev/i2c-1", platform::I2cFault::None},
        {"/dev/i2c-20", platform::I2cFault::None},
    };
    for (auto c : cases) {
        platform::SimOptions o;
        o.i2c = c.fault;
        // Uses reset and not start, because start itself asserts that the open succeeds.
        sim::reset(o);
        errno = 0;
        EXPECT_EQ(platform::i2c_open(c.path, O_RDWR), -1) << c.path;
        EXPECT_EQ(errno, ENOENT) << c.path;
    }
}

TEST_F(Ina226, OnlyAddress0x40Answers)
{
    // Choosing an address sends nothing to a chip, so a wrong one shows only at the next transfer,
    // as ENXIO.
    ASSERT_EQ(platform::i2c_select_slave(fd, 0x41), 0);  // the kernel accepts any free address
    errno = 0;
    EXPECT_EQ(read_reg(0x00), -1);
    EXPECT_EQ(errno, ENXIO);
    // Addresses have seven bits, so 0x7F is the highest and 0x80 is refused at once.
    EXPECT_EQ(platform::i2c_select_slave(fd, 0x80), -1);
    EXPECT_EQ(errno, EINVAL);
    int fresh = platform::i2c_open("/dev/i2c-2", O_RDWR);  // no address chosen yet
    uint8_t ptr = 0;
    EXPECT_EQ(platform::i2c_write(fresh, &ptr, 1), -1);
    EXPECT_EQ(errno, ENXIO);
    // The same handle works again once the right address is chosen; the failed transfers left no
    // lasting error.
    ASSERT_EQ(platform::i2c_select_slave(fd, 0x40), 0);
    EXPECT_EQ(read_reg(0x00), 0x4127);
}

TEST_F(Ina226, ClosedHandleGivesEbadf)
{
    ASSERT_EQ(platform::i2c_close_fd(fd), 0);
    uint8_t b[2] = {0, 0};
    // The calls run in the order of the rows, all on the handle closed above except the last,
    // which uses a number not handed out by the open.
    struct {
        const char* what;
        long rc;
    } cases[] = {
        {"write", platform::i2c_write(fd, b, 1)},        {"read", platform::i2c_read(fd, b, 2)},
        {"slave", platform::i2c_select_slave(fd, 0x40)}, {"close", platform::i2c_close_fd(fd)},
        {"unknown", platform::i2c_close_fd(12345)},
    };
    for (auto c : cases)
        EXPECT_EQ(c.rc, -1) << c.what;
    // Cleared first, because the calls in the table have already set it.
    errno = 0;
    EXPECT_EQ(platform::i2c_read(fd, b, 2), -1);
    EXPECT_EQ(errno, EBADF);
    // A failed read is traced too, with no bytes.
    EXPECT_EQ(trace_compact(trace_ops(read_trace(dir.file("trace.jsonl")), "i2c_read")).back(), "i2c_read()");
}

}  // namespace
