// The I2C seam: the real character device on the board, the simulated INA226 on sim.
#include "platform/i2c.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/backend.h"
#include "platform/detail.h"

namespace platform {
namespace {

// Asked anew on each call, so a handle must stay with the backend that opened it: the sim's come
// from its own counter, not the kernel.
bool on_board() { return active_backend() == Backend::Board; }

}  // namespace

int i2c_open(const char* path, int flags)
{
    // O_CLOEXEC keeps programs started through exec from inheriting the bus.
    return on_board() ? ::open(path, flags | O_CLOEXEC) : detail::sim_i2c_open(path, flags);
}

int i2c_select_slave(int fd, unsigned long address)
{
    return on_board() ? ::ioctl(fd, I2C_SLAVE, address) : detail::sim_i2c_select_slave(fd, address);
}

ssize_t i2c_write(int fd, const void* buf, size_t count)
{
    // A register's pointer and value must go in one call: the sim takes only 1 or 3 bytes.
    return on_board() ? ::write(fd, buf, count) : detail::sim_i2c_write(fd, buf, count);
}

ssize_t i2c_read(int fd, void* buf, size_t count)
{
    return on_board() ? ::read(fd, buf, count) : detail::sim_i2c_read(fd, buf, count);
}

int i2c_close_fd(int fd) { return on_board() ? ::close(fd) : detail::sim_i2c_close(fd); }

}  // namespace platform
