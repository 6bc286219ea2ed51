// The daemon's log: one zlog category "my_log" written to <root>/log/log.log.
#pragma once

#include <cstddef>

// The log file, under the root.
inline constexpr const char* kLogFileName = "log/log.log";
// Longest path, with its NUL, that create_log_dir_if_not_exist takes.
inline constexpr std::size_t kLogPathMax = 256;

// Free space the log leaves on its file system: below it the oldest rotated files go.
inline constexpr unsigned long long kLogMinFreeMiB = 64;

// Writes <root>/zlog.conf from the built-in text unless a file of that name exists.
int logconf_create();
// Creates every missing directory on the way to the file named by path.
int create_log_dir_if_not_exist(const char* path);
// Opens the log: 0, or -1 (directory), -2 (zlog_init), -3 (category).
int logprject_Init();
void my_log_close();

// printf-style, one per level; nothing is written while the log is closed.
void my_zlog_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While it lives, the lines this thread logs below error level reach the log file
// together, in one write, when it ends (or sooner: another thread logs, a line at
// error level, a few KB held). The order in the file is the order of the calls; a crash
// meanwhile loses the held lines.
class LogHold {
public:
    LogHold();
    ~LogHold();
    LogHold(const LogHold&) = delete;
    LogHold& operator=(const LogHold&) = delete;
};
// Writes what this thread holds now, before something that may end the process.
void my_log_flush();
