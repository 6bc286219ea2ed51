/*
 * Writes whole buffers, creates missing parent folders, and opens files and folders while refusing
 * symbolic links and other users' property. open_owned splits a path, has open_folder_nofollow
 * walk the folder part down from the root, opens the last name relative to the descriptor that
 * yields, and lets owned_by_us judge the result. check_owned_folder uses the same walk but keeps
 * no descriptor. No state is held between calls.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool write_all(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, since retrying without progress could loop forever. After a
        // short write, say 4 of 10 bytes, the loop goes on with the remaining 6.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

bool usable(const std::string& name, bool dirs_only)
{
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && (!dirs_only || S_ISDIR(st.st_mode));
}

}  // namespace

int make_missing_dirs(std::string_view path, bool dirs_only, std::string& failed, std::vector<std::string>* created)
{
    // Only parts followed by a slash are made: "/a/b/c" yields "/a" and "/a/b", while "/a/b/c/"
    // yields "/a/b/c" as well. Starting at 1 skips the root.
    for (std::size_t slash = path.find('/', 1); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        const std::string name(path.substr(0, slash));
        if (usable(name, dirs_only))
            continue;
        if (::mkdir(name.c_str(), 0755) != 0) {
            const int err = errno;
            if (err == EEXIST && usable(name, dirs_only))
                continue;  // another process made it meanwhile
            failed = name;
            errno = err;
            return -1;
        }
        // Outermost first, and only folders this call made; after a later failure the list still
        // names them.
        if (created)
            created->push_back(name);
    }
    return 0;
}

namespace {

std::string errno_text()
{
    char buf[128];  // strerror_r: strerror may share one buffer between threads
    return strerror_r(errno, buf, sizeof buf);
}

// The part of path before its last component, and that component.
void split_last(const std::string& path, std::string& folder, std::string& leaf)
{
    // Without a slash, npos + 1 wraps to 0 and both parts become the whole path, which
    // open_folder_nofollow then refuses as not absolute.
    const std::size_t slash = path.rfind('/');
    folder = slash == 0 ? "/" : path.substr(0, slash);
    leaf = path.substr(slash + 1);
}

}  // namespace

bool owned_by_us(const struct stat& st, const std::string& path, std::string& why)
{
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        why = path + " belongs to uid " + std::to_string(st.st_uid) + ", not to root";
        return false;
    }
    // Mode 0644 passes and 0664 does not. The sticky bit earns no exception, so a folder with mode
    // 1777 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = path + " is writable by group or others";
        return false;
    }
    return true;
}

int open_folder_nofollow(const std::string& path, std::string& why)
{
    if (path.empty() || path[0] != '/') {
        why = path + " is not an absolute path";
        return -1;
    }
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string so_far;
    for (std::size_t pos = 1; fd >= 0 && pos < path.size();) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string part = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".")
            continue;
        so_far += "/" + part;
        const int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            struct stat st;
            const int err = errno;
            // The failed open's errno need not tell a link from another non-folder, so the entry
            // itself is looked at; callers get ELOOP for a link.
            const bool link = ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            errno = err;
            why = link ? so_far + " is a symbolic link" : so_far + ": " + errno_text();
            ::close(fd);
            errno = link ? ELOOP : err;
            return -1;
        }
        ::close(fd);
        fd = next;
    }
    if (fd < 0)
        why = "/: " + errno_text();
    return fd;
}

int check_owned_folder(const std::string& path, std::string& why)
{
    const int fd = open_folder_nofollow(path, why);
    if (fd < 0)
        return -1;
    struct stat st;
    const bool ok = ::fstat(fd, &st) == 0 && owned_by_us(st, path, why);
    ::close(fd);
    if (!ok)
        errno = EPERM;
    return ok ? 0 : -1;
}

int open_owned(const std::string& path, int flags, mode_t mode, std::string& why)
{
    std::string folder, leaf;
    split_last(path, folder, leaf);
    const int dir = open_folder_nofollow(folder, why);
    if (dir < 0)
        return -1;
    const int fd = ::openat(dir, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    const int err = errno;
    ::close(dir);
    if (fd < 0) {
        errno = err;
        why = err == ELOOP ? path + " is a symbolic link" : path + ": " + errno_text();
        return -1;
    }
    struct stat st;
    // Judged through the descriptor, so the file checked is the one returned, even if the name is
    // replaced meanwhile. On success the caller must close it.
    if (::fstat(fd, &st) != 0 || !owned_by_us(st, path, why)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

}  // namespace platform
