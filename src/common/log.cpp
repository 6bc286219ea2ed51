#include "common/log.h"

#include <sys/stat.h>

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
    FILE* f = fopen(path.c_str(), "w");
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

int logprject_Init()
{
    std::string log_file = LOG_FILE();
    if (create_log_dir_if_not_exist(log_file.c_str()) != 0) {
        fprintf(stderr, "Failed to create log directory\n");
        return -1;
    }
    if (zlog_init(root_path("zlog.conf").c_str()) != 0) {
        fprintf(stderr, "zlog init failed\n");
        return -2;
    }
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
