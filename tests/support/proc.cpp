/*
 * Answers questions about a process by reading /proc anew on each call, with no state kept between
 * calls. The descriptor counts and the zombie search share one directory-listing helper. Results
 * are snapshots: a descriptor or process that vanishes between the listing and the read of its
 * entry is skipped.
 */
#include "support/proc.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

// A directory that cannot be opened gives an empty list, the same as an empty directory.
std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d)
        return names;
    while (const dirent* e = readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    return names;
}

std::string proc_dir(pid_t pid) { return "/proc/" + std::to_string(pid); }

}  // namespace

int fd_count(pid_t pid)
{
    // Checked apart because entries() would report a missing process as 0 descriptors.
    if (access(proc_dir(pid).c_str(), F_OK) != 0)
        return -1;
    return static_cast<int>(entries(proc_dir(pid) + "/fd").size());
}

int socket_count(pid_t pid)
{
    int n = 0;
    const std::string dir = proc_dir(pid) + "/fd/";
    for (const std::string& name : entries(dir)) {
        char target[256];
        const ssize_t len = readlink((dir + name).c_str(), target, sizeof target - 1);
        if (len > 0 && std::strncmp(target, "socket:", 7) == 0)
            ++n;
    }
    return n;
}

int tcp_socket_count(pid_t pid)
{
    std::vector<std::string> inodes;
    const std::string dir = proc_dir(pid) + "/fd/";
    for (const std::string& name : entries(dir)) {
        char target[256];
        const ssize_t len = readlink((dir + name).c_str(), target, sizeof target - 1);
        // The link reads like "socket:[12345]", 14 characters: skipping the 8 of the prefix and
        // keeping 14 - 9 = 5 leaves "12345" without the bracket.
        if (len > 8 && std::strncmp(target, "socket:[", 8) == 0)
            inodes.emplace_back(target + 8, static_cast<size_t>(len) - 9);
    }
    int n = 0;
    // These tables cover the whole network namespace of the process, so its own sockets are picked
    // out by inode.
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(proc_dir(pid) + table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
            std::istringstream fields(line);
            std::string f;
            // Ten reads leave the tenth field, the inode, in f.
            for (int i = 0; i < 10 && fields >> f; ++i) {
            }
            // Counts descriptors, not distinct sockets: an inode held through two descriptors adds
            // 2.
            n += static_cast<int>(std::count(inodes.begin(), inodes.end(), f));
        }
    }
    return n;
}

long rss_kb(pid_t pid)
{
    std::ifstream in(proc_dir(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The number starts after the 6 characters of "VmRSS:"; strtol skips the blanks and stops
        // before "kB". A zombie has no such line and gives -1.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

std::vector<pid_t> zombie_children(pid_t pid)
{
    std::vector<pid_t> zombies;
    for (const std::string& name : entries("/proc")) {
        // Only all-digit names in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in("/proc/" + name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // pid (comm) state ppid ...: comm may hold blanks and parentheses, so read after the last ')'.
        const size_t close = stat.rfind(')');
        // Also the way out when the process ended after the listing and nothing could be read.
        if (close == std::string::npos)
            continue;
        // For "42 (a) b) Z 7" the rest is " Z 7", so the state is Z and the parent 7.
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == pid && state == 'Z')
            zombies.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return zombies;
}

// Only the exact value "1" counts; "true" or "yes" leaves the short forms on.
bool soak()
{
    const char* v = std::getenv("RCNODE_SOAK");
    return v && std::strcmp(v, "1") == 0;
}
