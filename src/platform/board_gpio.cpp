// The board's GPIO backend: the board's wiringPi library, opened at start with dlopen so
// that one build serves every board that has it (and runs on the sim where none has).
// The board's variant takes the pin first in pwmSetClock and pwmSetRange.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/detail.h"

namespace platform::detail {

GpioTable board_gpio{};

namespace {

void* board_library = nullptr;

// Fills one table entry from the library; false when the library lacks the name.
template <typename Fn>
bool bind(void* library, const char* name, Fn& slot)
{
    void* address = ::dlsym(library, name);
    if (!address)
        return false;
    // POSIX guarantees that a function's address survives the round trip through void*.
    slot = reinterpret_cast<Fn>(address);
    return true;
}

// Why a file or folder on the library's path could be changed by someone but root (or the
// daemon's own user), or "" when it cannot. A sticky folder that anyone may write (/tmp)
// lets nobody else rename or remove what root put in it, and that entry is judged in turn.
std::string untrusted(const struct stat& st)
{
    const uid_t self = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != self) {
        return "owned by uid " + std::to_string(st.st_uid) + ", not by root" +
               (self != 0 ? " or uid " + std::to_string(self) : "");
    }
    const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky_folder) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("writable by group or others (mode ") + mode + ")";
    }
    return "";
}

// The text of the error number, from strerror_r: strerror may share one buffer between threads.
std::string error_text(int err)
{
    char buf[128];
    return strerror_r(err, buf, sizeof buf);
}

// The library's constructors run as root the moment it is opened, so only a library that
// nobody but root can have put there is opened: a bare file name, which the loader looks
// up in the system's library path, or an absolute path whose file and every folder above
// it belong to root (or the daemon's own user) and are writable by nobody else. Symbolic
// links are followed once, here, and the file they lead to is what gets opened. Returns
// the name to open, or "" with why naming the library.
std::string trusted_library(const std::string& library, std::string& why)
{
    if (library.empty()) {
        why = "no library named";
        return "";
    }
    if (library.find('/') == std::string::npos)
        return library;
    if (library[0] != '/') {
        why = library + ": refused: neither an absolute path nor a bare file name";
        return "";
    }
    char resolved[PATH_MAX];
    if (!::realpath(library.c_str(), resolved)) {
        why = library + ": " + error_text(errno);
        return "";
    }
    std::string file = resolved;
    std::string named = library;
    if (file != library)
        named.append(" (").append(file).append(")");
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        why = named + ": " + error_text(errno);
        return "";
    }
    if (!S_ISREG(st.st_mode)) {
        why = named + ": refused: not a regular file";
        return "";
    }
    if (std::string bad = untrusted(st); !bad.empty()) {
        why = named + ": refused: " + bad;
        return "";
    }
    for (std::string folder = file; folder != "/";) {
        const size_t slash = folder.rfind('/');
        folder = slash == 0 ? "/" : folder.substr(0, slash);
        if (::stat(folder.c_str(), &st) != 0) {
            why = named;
            why.append(": ").append(folder).append(": ").append(error_text(errno));
            return "";
        }
        if (std::string bad = untrusted(st); !bad.empty()) {
            why = named;
            why.append(": refused: its folder ").append(folder).append(" is ").append(bad);
            return "";
        }
    }
    return file;
}

}  // namespace

int board_gpio_load(const std::string& library, std::string& why)
{
    const std::string name = trusted_library(library, why);
    if (name.empty())
        return -1;
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = ::dlerror();
        why = error ? error : library + ": cannot be opened";
        return -1;
    }
    GpioTable t{};
    const char* missing = nullptr;  // the first call the library lacks
    auto need = [&](const char* name, auto& slot) {
        if (!missing && !bind(handle, name, slot))
            missing = name;
    };
    need("wiringPiSetup", t.wiringPiSetup);
    need("pinMode", t.pinMode);
    need("digitalWrite", t.digitalWrite);
    need("digitalRead", t.digitalRead);
    need("pwmWrite", t.pwmWrite);
    need("pwmSetClock", t.pwmSetClock);
    need("pwmSetRange", t.pwmSetRange);
    need("softPwmCreate", t.softPwmCreate);
    need("softPwmWrite", t.softPwmWrite);
    if (missing) {
        ::dlclose(handle);
        why = library + " has no function " + missing;
        return -1;
    }
    // Start-up binds before any thread calls; a library once bound is never closed.
    board_gpio = t;
    board_library = handle;
    return 0;
}

bool board_gpio_loaded() { return board_library != nullptr; }

}  // namespace platform::detail
