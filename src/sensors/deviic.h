// One I2C device at a time over the bus's character device (/dev/i2c-N).
// Every failure is printed with perror and reported as false; nothing is logged.
#pragma once

#include <cstdint>

// Opens /dev/i2c-<bus> read-write.
bool i2c_init(int bus);
// Sends every later transfer to this 7-bit address.
bool i2c_set_slave_address(uint8_t address);
// One 3-byte write: register, value high byte, value low byte.
bool i2c_write_reg(uint8_t reg, uint16_t value);
// One 1-byte write of the register number, then one 2-byte read into buffer
// (high byte first, as received).
bool i2c_read_reg(uint8_t reg, uint8_t buffer[2]);
// Closes the device if one is open; harmless when none is.
void i2c_close();
