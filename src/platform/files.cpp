/*
 * Loops over write, stat and mkdir until the whole job is done or a step fails; what was written
 * or created before a failure stays in place.
 */
#include "platform/files.h"

#include <cerrno>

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
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// stat follows symbolic links, so a link to a directory passes dirs_only and a dangling link
// counts as missing.
bool usable(const std::string& name, bool dirs_only)
{
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && (!dirs_only || S_ISDIR(st.st_mode));
}

}  // namespace

int make_missing_dirs(std::string_view path, bool dirs_only, std::string& failed, std::vector<std::string>* created)
{
    // Starts at 1 to skip a leading '/', which would give an empty name; "/a/b/c" stops at 2 and
    // 4.
    for (std::size_t slash = path.find('/', 1); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        const std::string name(path.substr(0, slash));
        if (usable(name, dirs_only))
            continue;
        if (::mkdir(name.c_str(), 0755) != 0) {
            // Saved because the stat in usable may overwrite errno.
            const int err = errno;
            if (err == EEXIST && usable(name, dirs_only))
                continue;  // another process made it meanwhile
            failed = name;
            errno = err;
            return -1;
        }
        if (created)
            created->push_back(name);
    }
    return 0;
}

}  // namespace platform
