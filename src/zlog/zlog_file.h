// One log file: appends whole lines, rotates by size or rolls over by day; and the write
// that every output of the engine goes through.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace zlogimpl {

// Writes the whole of data, going on after short writes and EINTR. Returns the bytes
// written: data.size(), or fewer after an error (errno tells which).
size_t write_all(int fd, std::string_view data);

// Local calendar day as yyyymmdd.
int local_day(time_t t);

class LogFile {
public:
    LogFile(std::string path, mode_t perms, uint64_t max_size, int max_count, int keep_days, long fsync_period);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens (creating with the configured permissions) and drops expired day archives.
    bool open(const timespec& now, std::string& err);
    // One write(2) per line, so lines from several threads never mix. A file deleted or
    // moved away meanwhile is created again rather than written into the void.
    void write_line(std::string_view line, const timespec& now);

    const std::string& path() const { return path_; }

private:
    bool reopen(std::string& err);
    // A failure goes to standard error once, until a line is written again.
    void report_once(const std::string& what);
    void rotate_by_size();
    void roll_day(int today);
    void remove_old_days(int today);
    void close_fd();
    void remember_identity();
    bool replaced();
    // Full check of the path against the open file: what replaced() falls back to.
    bool path_moved() const;
    // Watches the file and every folder on its path, so that replaced() needs no stat
    // until one of them changes.
    void watch_path();
    void drop_watch();

    std::mutex mu_;
    std::string path_;
    mode_t perms_;
    uint64_t max_size_;
    int max_count_;
    int keep_days_;
    long fsync_period_;
    long since_sync_ = 0;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    uint64_t size_ = 0;
    int file_day_ = 0;  // the day the lines in the file belong to; 0 while unknown
    bool reported_ = false;
    bool ever_opened_ = false;  // a folder gone later is made again
    int watch_fd_ = -1;  // inotify; -1 while nothing is watched
    dev_t watched_dev_ = 0;
    ino_t watched_ino_ = 0;
    timespec watched_since_{};  // CLOCK_MONOTONIC of the last full check
};

}  // namespace zlogimpl
