// The I2C character device, one call per system call the driver makes. On the board
// these are open/ioctl(I2C_SLAVE)/write/read/close on /dev/i2c-N; on the sim backend
// the same transfers reach the simulated INA226. Results and errno as the system calls.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace platform {

int i2c_open(const char* path, int flags);
int i2c_select_slave(int fd, unsigned long address);  // ioctl(fd, I2C_SLAVE, address)
ssize_t i2c_write(int fd, const void* buf, size_t count);
ssize_t i2c_read(int fd, void* buf, size_t count);
int i2c_close_fd(int fd);

}  // namespace platform
