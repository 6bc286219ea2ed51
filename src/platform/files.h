// File operations the daemon's parts share: whole writes and directory creation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// write(2) until every byte is written, again after EINTR and short writes. False on
// an error or a write that takes nothing (errno set by the failed write, if any).
bool write_all(int fd, const void* data, std::size_t size);

// Creates, mode 0755, every missing directory named by the part of path before a '/':
// "/a/b/c" makes "/a" and "/a/b", "/a/b/" makes "/a/b" too. A name that exists is
// passed over; with dirs_only only a directory is, and anything else there fails. A
// directory another process creates meanwhile is fine. Returns 0, or -1 with errno set
// and `failed` the name that could not be made; `created`, when given, receives the
// names made, in order.
int make_missing_dirs(std::string_view path, bool dirs_only, std::string& failed,
                      std::vector<std::string>* created = nullptr);

}  // namespace platform
