// The dashboard's token: given, read from its file, or made at the start and kept in a
// file only its user reads.
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "web.h"

namespace console {

namespace {

// Makes 24 random bytes into 48 lowercase hex digits, all of which token_chars_ok() accepts, so a
// token written to a file can be read back on a later start.
std::optional<std::string> new_token(std::string& error)
{
    unsigned char raw[24];
    size_t got = 0;
    // getrandom() may give fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from got until the buffer is full.
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = std::string("cannot make a token: ") + std::strerror(errno);
            return std::nullopt;
        }
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string t;
    for (unsigned char b : raw) {
        // High half first: the byte 0xA7 becomes "a7".
        t += digits[b >> 4];
        t += digits[b & 15];
    }
    return t;
}

// A new file of mode 600 with the token; an existing one is not written over.
bool write_token(const std::string& path, const std::string& token, std::string& error)
{
    // O_EXCL makes the call fail when the name exists, and the mode is given at creation, so the
    // file is at no moment open to others.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "--token-file " + printable(path, 200) + ": cannot create: " + std::strerror(errno);
        return false;
    }
    const std::string line = token + "\n";
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // The descriptor is closed even after a failed write, and close() can itself report a write
    // error.
    const bool closed = close(fd) == 0;
    if (!ok || !closed) {
        error = "--token-file " + printable(path, 200) + ": cannot write: " + std::strerror(errno);
        // A partly written file must not stay: the next start with this path would take its
        // content as the token.
        unlink(path.c_str());
        return false;
    }
    return true;
}

// The token of an existing file; others may neither read nor write it.
std::optional<std::string> read_token(const std::string& option, const std::string& path, int fd, std::string& error)
{
    const std::string name = option + " " + printable(path, 200);
    struct stat st{};
    // The checks ask the open descriptor, not the path, so they hold for the very file that is
    // read below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = name + ": not a regular file";
        return std::nullopt;
    }
    // Of mode 0644 the mask leaves 4, which is refused; of 0600 it leaves 0.
    if (st.st_mode & S_IRWXO) {
        error = name + ": other users can reach it (chmod 600)";
        return std::nullopt;
    }
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
        error = name + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string t(buf, static_cast<size_t>(n));
    // Without a newline find() gives npos and the whole text stays. "abc\r\nrest" becomes "abc\r"
    // here and "abc" below.
    t = t.substr(0, t.find('\n'));
    if (!t.empty() && t.back() == '\r')
        t.pop_back();
    if (t.empty() || !token_chars_ok(t)) {
        error = name + ": its first line is not a token (" + kTokenChars + ")";
        return std::nullopt;
    }
    return t;
}

}  // namespace

// These characters need no escaping in a URL, which lets web_address() append the token as it is.
bool token_chars_ok(std::string_view token)
{
    return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~';
    });
}

// The first source that is set wins: inv.token, the environment, the token file, then a new token.
// made_file is filled only in the last case, so the caller can tell a file of this run from one
// the user named.
std::optional<std::string> web_token(const WebInvocation& inv, int port, std::string& made_file, std::string& error)
{
    made_file.clear();
    if (!inv.token.empty())
        return inv.token;
    // An empty variable counts as unset, but a malformed one is an error and does not fall through
    // to the next source.
    if (const char* env = std::getenv("RCNODE_WEB_TOKEN"); env && *env) {
        if (!token_chars_ok(env)) {
            error = std::string("RCNODE_WEB_TOKEN: ") + kTokenChars;
            return std::nullopt;
        }
        return std::string(env);
    }
    if (!inv.token_file.empty()) {
        int fd = open(inv.token_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            std::optional<std::string> t = read_token("--token-file", inv.token_file, fd, error);
            close(fd);
            return t;
        }
        // Only a missing file leads to a new one. A symbolic link, refused by O_NOFOLLOW, or a
        // file without read permission ends here.
        if (errno != ENOENT) {
            error = "--token-file " + printable(inv.token_file, 200) + ": " + std::strerror(errno);
            return std::nullopt;
        }
        // made_file stays empty here: this file is meant to last, and the next start reads the
        // same token from it.
        std::optional<std::string> t = new_token(error);
        if (!t || !write_token(inv.token_file, *t, error))
            return std::nullopt;
        return t;
    }
    // A token of this run only, in the user's own runtime folder, gone when it ends.
    std::optional<std::string> t = new_token(error);
    if (!t)
        return std::nullopt;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* home = std::getenv("HOME");
    std::string dir = runtime && *runtime ? std::string(runtime) : home && *home ? std::string(home) + "/.cache" : "";
    if (dir.empty()) {
        error = "no XDG_RUNTIME_DIR or HOME for the token file: give --token-file FILE";
        return std::nullopt;
    }
    // The result is not looked at: the folder mostly exists, and if it cannot be made, the next
    // mkdir() fails and reports it.
    mkdir(dir.c_str(), 0700);
    dir += "/rcnode-console";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + printable(dir, 200) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // The port in the name keeps consoles on different ports apart: 8080 gives web-8080.token.
    const std::string path = dir + "/web-" + std::to_string(port) + ".token";
    // Needed because write_token() refuses a name that exists.
    unlink(path.c_str());  // one left by a run that was killed
    if (!write_token(path, *t, error))
        return std::nullopt;
    made_file = path;
    return t;
}

// Unlike web_token(), this makes no file: a missing one is an error.
std::optional<std::string> read_token_file(const std::string& option, const std::string& path, std::string& error)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = option + " " + printable(path, 200) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::optional<std::string> t = read_token(option, path, fd, error);
    close(fd);
    return t;
}

std::string web_address(const std::string& host, int port, const std::string& token)
{
    std::string shown = host;
    // A wildcard address is for listening, not for a browser to open, so an address of this
    // machine is shown instead.
    if (host == "0.0.0.0" || host == "::") {
        shown.clear();
        ifaddrs* all = nullptr;
        if (getifaddrs(&all) == 0) {
            // IPv4 is tried before IPv6, and the first fitting address ends the search, since
            // shown is then no longer empty.
            for (int family : {AF_INET, AF_INET6}) {
                for (ifaddrs* a = all; a && shown.empty(); a = a->ifa_next) {
                    // An interface without an address has a null ifa_addr, so this test comes
                    // first.
                    if (!a->ifa_addr || a->ifa_addr->sa_family != family || (host == "0.0.0.0" && family != AF_INET))
                        continue;
                    char text[NI_MAXHOST];
                    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
                    if (getnameinfo(a->ifa_addr, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
                        !host_is_loopback(text) && std::strncmp(text, "fe80", 4) != 0)
                        shown = text;
                }
            }
            freeifaddrs(all);
        }
        if (shown.empty()) {
            // The buffer starts zeroed and its last byte is held back, so the name is always
            // terminated.
            char name[256] = "";
            shown = gethostname(name, sizeof name - 1) == 0 && *name ? name : "localhost";
        }
    }
    // A colon means IPv6, whose brackets keep the port apart: ::1 with port 8080 gives [::1]:8080.
    const bool v6 = shown.find(':') != std::string::npos;
    return "http://" + std::string(v6 ? "[" : "") + shown + (v6 ? "]" : "") + ":" + std::to_string(port) +
           "/?token=" + token;
}

}  // namespace console
