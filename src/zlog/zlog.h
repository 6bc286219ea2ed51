// The log engine: zlog's C API and configuration language, built into the daemon because
// the board's distribution does not package zlog. What it understands is listed in docs/zlog.md.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <time.h>

extern "C" {

typedef struct zlog_category_s zlog_category_t;

typedef enum {
    ZLOG_LEVEL_DEBUG = 20,
    ZLOG_LEVEL_INFO = 40,
    ZLOG_LEVEL_NOTICE = 60,
    ZLOG_LEVEL_WARN = 80,
    ZLOG_LEVEL_ERROR = 100,
    ZLOG_LEVEL_FATAL = 120
} zlog_level;

// Reads the configuration and opens its files: 0, or -1 (the reason on standard error).
// A null path means $ZLOG_CONF_PATH, or every category to standard output without it.
int zlog_init(const char* confpath);
// Extension (not in zlog): the same from the configuration's text, which the caller read
// (and checked) itself; name stands for the file in messages.
int zlog_init_text(const char* text, const char* name);

// The category of that name (the same pointer on every call); nullptr before zlog_init
// or for a malformed name. A category no rule matches is valid and writes nothing.
zlog_category_t* zlog_get_category(const char* cname);

void vzlog(zlog_category_t* category, const char* file, size_t filelen, const char* func, size_t funclen, long line,
           int level, const char* format, va_list args);
void zlog(zlog_category_t* category, const char* file, size_t filelen, const char* func, size_t funclen, long line,
          int level, const char* format, ...) __attribute__((format(printf, 8, 9)));

// Closes every file. Categories handed out stay safe to pass to vzlog (they write nothing).
void zlog_fini(void);

// Extension (not in zlog): held lines. Between zlog_thread_hold and zlog_thread_release
// the lines this thread writes to files wait in the file and go out together, with one
// write, at the release. They go out sooner when another thread writes to the same file
// (first, so the order in the file stays the order of the calls), at a line of level
// ERROR or above, past 4 KiB, at zlog_thread_flush and at zlog_fini. Lines to the
// standard streams are never held. Pairs nest; held lines are lost if the process dies.
void zlog_thread_hold(void);
void zlog_thread_release(void);
void zlog_thread_flush(void);

// Extension (not in zlog): room for the logs. Each log file of the configuration now open
// keeps its folder's share, the file with its rotated files, within folder_bytes, and the
// file system's free space above min_free_bytes: before either is passed, its oldest
// rotated files are removed, and the file itself is rotated in pieces of an eighth of
// folder_bytes so that there is always an older piece to remove. 0 is no limit. Applies
// until zlog_fini; returns 0, or -1 before zlog_init.
int zlog_set_space_limits(unsigned long long folder_bytes, unsigned long long min_free_bytes);

// Tests only: the clock that stamps lines and decides day rollover; nullptr restores
// the system clock (CLOCK_REALTIME).
typedef void (*zlog_clock_fn)(struct timespec* now);
void zlog_set_clock_for_test(zlog_clock_fn fn);

}  // extern "C"

#define ZLOG_AT_(cat, lvl, ...)                                                                                        \
    zlog(cat, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, lvl, __VA_ARGS__)
#define zlog_debug(cat, ...) ZLOG_AT_(cat, ZLOG_LEVEL_DEBUG, __VA_ARGS__)
#define zlog_info(cat, ...) ZLOG_AT_(cat, ZLOG_LEVEL_INFO, __VA_ARGS__)
#define zlog_notice(cat, ...) ZLOG_AT_(cat, ZLOG_LEVEL_NOTICE, __VA_ARGS__)
#define zlog_warn(cat, ...) ZLOG_AT_(cat, ZLOG_LEVEL_WARN, __VA_ARGS__)
#define zlog_error(cat, ...) ZLOG_AT_(cat, ZLOG_LEVEL_ERROR, __VA_ARGS__)
#define zlog_fatal(cat, ...) ZLOG_AT_(cat, ZLOG_LEVEL_FATAL, __VA_ARGS__)
