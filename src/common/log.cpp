#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/config.h"
#include "platform/files.h"
#include "zlog/zlog.h"

namespace {

// Everything but the rule line, which names the log file under the configured root.
constexpr const char config_head[] = "[global]\n"
                                     "strict init = true\n"
                                     "buffer min = 1024\n"
                                     "buffer max = 2MB\n"
                                     "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"\n"
                                     "file perms = 600              # 设置文件权限\n"
                                     "\n"
                                     "[formats]\n"
                                     "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
                                     "\n"
                                     "[rules]\n"
                                     "# 日志文件路径，30天轮询，自动创建目录\n";

std::string config_content()
{
    return std::string(config_head) + "my_log.*    \"" + root_path(kLogFileName) + "\", 30D; millisecond\n";
}

std::string LOG_FILE() { return root_path(kLogFileName); }

// The log when the root's files are not root's to trust: the same lines, on standard error
// (the service's journal), and nothing written under the root.
constexpr const char fallback_content[] = "[global]\n"
                                          "strict init = true\n"
                                          "buffer min = 1024\n"
                                          "buffer max = 2MB\n"
                                          "[formats]\n"
                                          "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
                                          "[rules]\n"
                                          "my_log.* >stderr; millisecond\n";

// Set once the log is open and cleared before zlog closes; the engine keeps a category
// it handed out harmless after zlog_fini, so a wrapper racing the close writes nothing.
std::atomic<zlog_category_t*> zlog_c{nullptr};

bool exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

}  // namespace

int logconf_create()
{
    std::string path = root_path("zlog.conf");
    if (exists(path.c_str())) {
        printf("zlog.conf already exists.\n");
        return 0;
    }
    // Made only in a root folder reached through no symbolic link (otherwise the log
    // falls back, and logprject_Init says why), never through a link put at its name,
    // and never writable by others whatever the umask.
    std::string why;
    FILE* f = nullptr;
    const int dir = platform::open_folder_nofollow(settings().root, why);
    if (dir < 0 && errno == ELOOP)
        return 0;
    if (dir >= 0) {
        const int fd = openat(dir, "zlog.conf", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        const int err = errno;
        close(dir);
        f = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (fd >= 0 && !f)
            close(fd);
        errno = err;
    }
    if (!f) {
        perror("Failed to create zlog.conf");
        // The log is not open yet: this is the only place a wrong root shows.
        fprintf(stderr, "rcnode: cannot create %s: RCNODE_ROOT=%s must be an existing directory the daemon can write\n",
                path.c_str(), settings().root.c_str());
        return 1;
    }
    std::string text = config_content();
    size_t written = fwrite(text.data(), 1, text.size(), f);
    // A short write or a failed flush would leave a configuration zlog rejects at every start.
    if (fclose(f) != 0 || written != text.size()) {
        perror("Failed to create zlog.conf");
        (void)remove(path.c_str());  // best effort: the error above is what matters
        return 1;
    }
    printf("zlog.conf has been created.\n");
    return 0;
}

int create_log_dir_if_not_exist(const char* path)
{
    std::string_view whole(path);
    if (whole.size() >= kLogPathMax) {
        fprintf(stderr, "Failed to create directory: %s\n", path);
        return -1;
    }
    // Directories on the way to the file: a '/' that ends the path names none.
    if (whole.ends_with('/'))
        whole.remove_suffix(1);
    std::string failed;
    if (platform::make_missing_dirs(whole, true, failed) != 0) {
        fprintf(stderr, "Failed to create directory: %s/\n", failed.c_str());
        return -1;
    }
    return 0;
}

namespace {

int open_category()
{
    zlog_category_t* c = zlog_get_category("my_log");
    if (!c) {
        fprintf(stderr, "get category failed\n");
        zlog_fini();
        return -3;
    }
    // The configuration's 30D rule alone lets a month of driving fill a small card.
    constexpr unsigned long long kMiB = 1024ULL * 1024;
    zlog_set_space_limits(static_cast<unsigned long long>(settings().log_max_mb) * kMiB, kLogMinFreeMiB * kMiB);
    zlog_c.store(c);
    return 0;
}

// The log on standard error, with the one line that says which file was not trusted.
int open_fallback(const char* what, const std::string& why)
{
    if (zlog_init_text(fallback_content, "the built-in log configuration") != 0) {
        fprintf(stderr, "zlog init failed\n");
        return -2;
    }
    const int rc = open_category();
    if (rc == 0)
        my_zlog_error("%s not used: %s; the log goes to standard error", what, why.c_str());
    return rc;
}

// The configuration's text, when root may trust the file: 1, 0 (not trusted: why), or
// -1 (it cannot be read: zlog says why).
int read_trusted_conf(const std::string& path, std::string& text, std::string& why)
{
    const int fd = platform::open_owned(path, O_RDONLY | O_NONBLOCK, 0, why);
    if (fd < 0)
        return errno == ELOOP || errno == EPERM ? 0 : -1;
    struct stat st {};
    int rc = 1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = path + " is not a regular file";
        rc = 0;
    } else {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0)
                text.append(buf, static_cast<size_t>(n));
        }
        // A NUL would end the text early: zlog reads such a file itself and says what is wrong.
        if (n < 0 || text.find('\0') != std::string::npos)
            rc = -1;
    }
    close(fd);
    return rc;
}

}  // namespace

int logprject_Init()
{
    // The root folder may be the desktop user's: root writes only where root decided, so
    // the configuration and the log folder count only as root left them, reached through
    // no symbolic link. Anything else sends the log to standard error.
    const std::string conf = root_path("zlog.conf");
    const std::string folder = root_path("log");
    std::string why;
    const int dir = platform::open_folder_nofollow(settings().root, why);
    if (dir < 0 && errno == ELOOP)
        return open_fallback("log configuration", why);
    if (dir >= 0) {
        (void)mkdirat(dir, "log", 0755);  // in the folder checked, not through a link swapped in since
        close(dir);
        if (platform::check_owned_folder(folder, why) != 0 && (errno == ELOOP || errno == EPERM))
            return open_fallback("log folder", why);
    }
    std::string log_file = LOG_FILE();
    if (create_log_dir_if_not_exist(log_file.c_str()) != 0) {
        fprintf(stderr, "Failed to create log directory\n");
        return -1;
    }
    std::string text;
    const int trusted = read_trusted_conf(conf, text, why);
    if (trusted == 0)
        return open_fallback("log configuration", why);
    // Read by this process from the file checked, so a file swapped in since is not used.
    const int rc = trusted > 0 ? zlog_init_text(text.c_str(), conf.c_str()) : zlog_init(conf.c_str());
    if (rc != 0) {
        fprintf(stderr, "zlog init failed\n");
        return -2;
    }
    return open_category();
}

void my_log_close()
{
    if (zlog_c.exchange(nullptr) != nullptr)
        zlog_fini();
}

LogHold::LogHold() { zlog_thread_hold(); }
LogHold::~LogHold() { zlog_thread_release(); }
void my_log_flush() { zlog_thread_flush(); }

#define MY_ZLOG_WRAPPER(name, level)                                                                                   \
    void name(const char* format, ...)                                                                                 \
    {                                                                                                                  \
        zlog_category_t* c = zlog_c.load();                                                                            \
        if (!c)                                                                                                        \
            return;                                                                                                    \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        vzlog(c, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, level, format, args);       \
        va_end(args);                                                                                                  \
    }

MY_ZLOG_WRAPPER(my_zlog_debug, ZLOG_LEVEL_DEBUG)
MY_ZLOG_WRAPPER(my_zlog_info, ZLOG_LEVEL_INFO)
MY_ZLOG_WRAPPER(my_zlog_notice, ZLOG_LEVEL_NOTICE)
MY_ZLOG_WRAPPER(my_zlog_warn, ZLOG_LEVEL_WARN)
MY_ZLOG_WRAPPER(my_zlog_error, ZLOG_LEVEL_ERROR)
MY_ZLOG_WRAPPER(my_zlog_fatal, ZLOG_LEVEL_FATAL)
