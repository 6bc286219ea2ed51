#include "sensors/INA226.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "sensors/deviic.h"

float currentLSB = 0.0f;

namespace {
constexpr uint8_t kAddress = 0x40;
constexpr uint8_t kRegConfig = 0x00;
constexpr uint8_t kRegBusVoltage = 0x02;
constexpr uint8_t kRegCurrent = 0x04;
constexpr uint8_t kRegCalibration = 0x05;
// Reset 0, fixed 100, AVG 1, VBUSCT 1.1 ms, VSHCT 1.1 ms, mode 7 (shunt+bus continuous).
constexpr uint16_t kConfigWord = 0x4127;
constexpr float kBusVoltsPerBit = 0.00125f;

bool read_register(uint8_t reg, uint16_t& value)
{
    uint8_t bytes[2] = {0, 0};
    if (!i2c_read_reg(reg, bytes))
        return false;
    value = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    return true;
}
}  // namespace

bool INA226_begin(int bus)
{
    if (!i2c_init(bus))
        return false;
    if (!i2c_set_slave_address(kAddress)) {
        i2c_close();
        return false;
    }
    return true;
}

bool INA226_configure() { return i2c_write_reg(kRegConfig, kConfigWord); }

bool INA226_calibrate(float shunt_ohms, float max_current_amps)
{
    // The data sheet's rule, 32767 steps, single precision throughout.
    const float lsb = max_current_amps / 32767.0f;
    const float cal = 0.00512f / (lsb * shunt_ohms);
    // A zero, negative or absurd shunt/current would make the register value inf or
    // out of range; refuse it rather than write garbage to the chip.
    if (!(shunt_ohms > 0.0f && max_current_amps > 0.0f && std::isfinite(lsb) && cal >= 0.0f && cal < 4294967296.0f)) {
        fprintf(stderr, "INA226 calibration refused: shunt %g ohm, max current %g A\n", static_cast<double>(shunt_ohms),
                static_cast<double>(max_current_amps));
        return false;
    }
    // Kept even if the register write below fails.
    currentLSB = lsb;
    const auto value = static_cast<uint16_t>(static_cast<uint32_t>(cal) & 0xFFFF);
    return i2c_write_reg(kRegCalibration, value);
}

float INA226_readBusVoltage()
{
    uint16_t raw = 0;
    if (!read_register(kRegBusVoltage, raw))
        return 0.0f;
    return static_cast<float>(raw) * kBusVoltsPerBit;
}

float INA226_readCurrent()
{
    uint16_t raw = 0;
    if (!read_register(kRegCurrent, raw))
        return 0.0f;
    return static_cast<float>(static_cast<int16_t>(raw)) * currentLSB;
}

void INA226_end() { i2c_close(); }
