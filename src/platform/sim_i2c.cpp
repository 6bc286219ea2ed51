// The sim board's I2C bus: bus 2 carries an INA226 at 0x40 that answers as the chip
// does. Transfers that break the chip's rules fail, so a driver bug shows up in a test.
//
// Rules:
// - Only "/dev/i2c-2" opens (other buses: ENOENT; I2cFault::Absent: every open ENOENT).
// - I2C_SLAVE accepts 7-bit addresses (others: EINVAL); a transfer to an address other
//   than 0x40, or before one was chosen, is not acknowledged: ENXIO.
// - I2cFault::NoSelect: I2C_SLAVE fails with EBUSY for every address.
// - A 3-byte write sets pointer and register (MSB first); a 1-byte write sets the pointer;
//   other write sizes, and pointers to registers the chip lacks, fail with EIO.
// - A read must be 2 bytes (else EIO) and returns the pointed register MSB first.
// - I2cFault::NoWrite: the chip refuses every write transfer, the 1-byte pointer write
//   included (on the wire both are a write to the same address), with EIO; reads still
//   answer from the current pointer.
// - A closed or unknown handle: EBADF.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/detail.h"
#include "platform/sim.h"
#include "platform/sim_state.h"
#include "platform/trace.h"

namespace platform::detail {
namespace {

constexpr const char* kChipBus = "/dev/i2c-2";
constexpr long kChipAddress = 0x40;
constexpr double kShuntOhm = 0.1;  // the board's shunt resistor

enum Reg : uint8_t {
    Config = 0x00,
    Shunt = 0x01,
    Bus = 0x02,
    Power = 0x03,
    Current = 0x04,
    Calibration = 0x05,
    MaskEnable = 0x06,
    AlertLimit = 0x07,
    ManufacturerId = 0xFE,
    DieId = 0xFF,
};

bool chip_has(uint8_t reg) { return reg <= AlertLimit || reg == ManufacturerId || reg == DieId; }
bool chip_writable(uint8_t reg)
{
    return reg == Config || reg == Calibration || reg == MaskEnable || reg == AlertLimit;
}

void power_on(SimState& s)
{
    std::memset(s.regs, 0, sizeof s.regs);
    s.regs[Config] = 0x4127;
    s.regs[ManufacturerId] = 0x5449;
    s.regs[DieId] = 0x2260;
    s.pointer = 0;
}

long clamp(long v, long lo, long hi) { return v < lo ? lo : v > hi ? hi : v; }

// What the chip measures: the world's pack while the world runs, unless a fixed value was given.
double bus_volts(const SimState& s)
{
    double volts = 0, amps = 0;
    return !s.options.battery_fixed && world_battery_locked(volts, amps) ? volts : s.options.battery_v;
}

double current_amps(const SimState& s)
{
    double volts = 0, amps = 0;
    return !s.options.current_fixed && world_battery_locked(volts, amps) ? amps : s.options.current_a;
}

uint16_t bus_register(const SimState& s)
{
    // 1.25 mV per bit, 15 bits, never negative.
    return static_cast<uint16_t>(clamp(std::lround(bus_volts(s) / 0.00125), 0, 0x7FFF));
}

int16_t current_register(const SimState& s)
{
    // Current = ShuntVoltage x CAL / 2048, i.e. currentLSB = 0.00512 / (CAL x R_shunt).
    uint16_t cal = s.regs[Calibration] & 0x7FFF;
    if (cal == 0)
        return 0;
    double lsb = 0.00512 / (cal * kShuntOhm);
    return static_cast<int16_t>(clamp(std::lround(current_amps(s) / lsb), -32768, 32767));
}

uint16_t read_register(const SimState& s, uint8_t reg)
{
    if (s.forced[reg])
        return s.regs[reg];
    switch (reg) {
    case Shunt:  // 2.5 uV per bit
        return static_cast<uint16_t>(
            static_cast<int16_t>(clamp(std::lround(current_amps(s) * kShuntOhm / 2.5e-6), -32768, 32767)));
    case Bus: return bus_register(s);
    case Current: return static_cast<uint16_t>(current_register(s));
    case Power: {  // Current x BusVoltage / 20000, in 25 x currentLSB per bit
        long cur = std::labs(current_register(s));
        return static_cast<uint16_t>(clamp(cur * bus_register(s) / 20000, 0, 0xFFFF));
    }
    default: return s.regs[reg];
    }
}

void write_register(SimState& s, uint8_t reg, uint16_t value)
{
    if (s.forced[reg] || !chip_writable(reg))
        return;  // the chip ignores writes to read-only registers
    if (reg == Config && (value & 0x8000)) {
        // RST: every register back to its power-on value, forced ones kept.
        uint16_t regs[256];
        std::memcpy(regs, s.regs, sizeof regs);
        power_on(s);
        for (int r = 0; r < 256; ++r)
            if (s.forced[r])
                s.regs[r] = regs[r];
        return;
    }
    s.regs[reg] = value;
}

// The handle for a transfer, or nullptr with errno set.
SimI2cHandle* transfer_target(SimState& s, int fd)
{
    auto it = s.fds.find(fd);
    if (it == s.fds.end()) {
        errno = EBADF;
        return nullptr;
    }
    if (!it->second.holds_chip || it->second.address != kChipAddress) {
        errno = ENXIO;
        return nullptr;
    }
    return &it->second;
}

}  // namespace

uint16_t sim_ina226_read_locked(const SimState& s, uint8_t reg) { return read_register(s, reg); }

void sim_i2c_reset_locked(SimState& s)
{
    power_on(s);
    std::memset(s.forced, 0, sizeof s.forced);
    s.fds.clear();
}

int sim_i2c_open(const char* path, int /*flags*/)
{
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    TraceLine(trace_op::kI2cOpen).str("path", path ? path : "").emit();
    if (!path || s.options.i2c == I2cFault::Absent || std::strcmp(path, kChipBus) != 0) {
        errno = ENOENT;
        return -1;
    }
    int fd = s.next_fd++;
    s.fds[fd].holds_chip = true;
    return fd;
}

int sim_i2c_select_slave(int fd, unsigned long address)
{
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    TraceLine(trace_op::kI2cSlave).num("address", static_cast<long long>(address)).emit();
    auto it = s.fds.find(fd);
    if (it == s.fds.end()) {
        errno = EBADF;
        return -1;
    }
    if (address > 0x7F) {
        errno = EINVAL;
        return -1;
    }
    if (s.options.i2c == I2cFault::NoSelect) {
        errno = EBUSY;  // as when a kernel driver holds the address
        return -1;
    }
    it->second.address = static_cast<long>(address);
    return 0;
}

ssize_t sim_i2c_write(int fd, const void* buf, size_t count)
{
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto* b = static_cast<const uint8_t*>(buf);
    TraceLine(trace_op::kI2cWrite).bytes("bytes", b, b ? count : 0).emit();
    if (!transfer_target(s, fd))
        return -1;
    if (s.options.i2c == I2cFault::NoWrite || !b || (count != 1 && count != 3) || !chip_has(b[0])) {
        errno = EIO;
        return -1;
    }
    s.pointer = b[0];
    if (count == 3)
        write_register(s, b[0], static_cast<uint16_t>(b[1] << 8 | b[2]));
    return static_cast<ssize_t>(count);
}

ssize_t sim_i2c_read(int fd, void* buf, size_t count)
{
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    world_advance_locked(s);
    uint8_t out[2] = {};
    bool ok = false;
    if (!transfer_target(s, fd)) {
        // errno set
    } else if (count != 2 || !buf) {
        errno = EIO;
    } else {
        uint16_t v = read_register(s, s.pointer);
        out[0] = static_cast<uint8_t>(v >> 8);
        out[1] = static_cast<uint8_t>(v & 0xFF);
        std::memcpy(buf, out, 2);
        ok = true;
    }
    int saved = errno;
    TraceLine(trace_op::kI2cRead).bytes("bytes", out, ok ? 2 : 0).emit();
    errno = saved;
    return ok ? 2 : -1;
}

int sim_i2c_close(int fd)
{
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    TraceLine(trace_op::kI2cClose).emit();
    if (s.fds.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

}  // namespace platform::detail
