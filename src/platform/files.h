// File operations the daemon's parts share: whole writes and directory creation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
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

// Files the daemon acts on as root under a folder its desktop user may own: a name is
// trusted only when no folder on its absolute path is a symbolic link (each is entered
// without following one) and it is itself owned by root or the effective user and not
// writable by group or others. The why texts name the path and the fault.

// The folder path, entered link by link: its descriptor (O_PATH), or -1 with why (errno
// ELOOP for a link on the way).
int open_folder_nofollow(const std::string& path, std::string& why);
// The folder path, trusted as above: 0, or -1 with why (errno ELOOP for a link, EPERM
// for the owner or the mode, else why it could not be entered).
int check_owned_folder(const std::string& path, std::string& why);
// Opens path with flags (O_NOFOLLOW and O_CLOEXEC added; O_CREAT takes mode) in its
// folder, reached link by link; the file opened must be trusted as above: its
// descriptor, or -1 with why (errno ELOOP for a link, EPERM for the owner or the mode).
int open_owned(const std::string& path, int flags, mode_t mode, std::string& why);
// Whether st is owned by root or the effective user and not writable by group or others;
// false with why naming path.
bool owned_by_us(const struct stat& st, const std::string& path, std::string& why);

}  // namespace platform
