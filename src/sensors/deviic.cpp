/*
 * Keeps one open bus descriptor for the whole process and sends register transfers through it. The
 * order is i2c_init, i2c_set_slave_address, then reads and writes, and i2c_close last.
 */
#include "sensors/deviic.h"

#include <cstdio>
#include <fcntl.h>

#include "platform/i2c.h"

namespace {
int i2c_fd = -1;
}

bool i2c_init(int bus)
{
    char path[20];
    snprintf(path, sizeof path, "/dev/i2c-%d", bus);
    int fd = platform::i2c_open(path, O_RDWR);
    if (fd < 0) {
        i2c_fd = -1;
        perror("Failed to open I2C bus");
        return false;
    }
    i2c_fd = fd;
    return true;
}

bool i2c_set_slave_address(uint8_t address)
{
    if (platform::i2c_select_slave(i2c_fd, address) < 0) {
        perror("Failed to set slave address");
        return false;
    }
    return true;
}

bool i2c_write_reg(uint8_t reg, uint16_t value)
{
    // Writing 0x4127 to register 0 sends the bytes 00 41 27.
    const uint8_t bytes[3] = {reg, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
    if (platform::i2c_write(i2c_fd, bytes, sizeof bytes) != 3) {
        perror("I2C write failed");
        return false;
    }
    return true;
}

bool i2c_read_reg(uint8_t reg, uint8_t buffer[2])
{
    // This write only selects the register; the read that follows returns its contents.
    if (platform::i2c_write(i2c_fd, &reg, 1) != 1) {
        perror("Failed to send register address");
        return false;
    }
    if (platform::i2c_read(i2c_fd, buffer, 2) != 2) {
        perror("I2C read failed");
        return false;
    }
    return true;
}

void i2c_close()
{
    // Resetting to -1 makes a second close do nothing, as when INA226_end follows an INA226_begin
    // that already closed the bus.
    if (i2c_fd != -1) {
        platform::i2c_close_fd(i2c_fd);
        i2c_fd = -1;
    }
}
