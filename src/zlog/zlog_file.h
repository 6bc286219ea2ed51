// One log file: appends whole lines, rotates by size or rolls over by day; and the write
// that every output of the engine goes through.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
    // With hold, the line waits in the file's buffer for its thread (see flush_held); a
    // line of any other thread, or one without hold, writes the waiting lines first, so
    // the order in the file is the order of the calls.
    void write_line(std::string_view line, const timespec& now, bool hold = false);
    // Writes the lines this thread holds, in one write(2).
    void flush_held();
    // Held lines beyond this many bytes are written at once.
    static constexpr size_t kHoldMax = 4096;

    const std::string& path() const { return path_; }

    // See zlog_set_space_limits; checked at once, then as lines are written.
    void set_space_limits(uint64_t folder_bytes, uint64_t min_free_bytes);
    // A piece is never smaller than this, whatever the folder's budget.
    static constexpr uint64_t kMinPiece = uint64_t{16} * 1024;
    // Free space is asked of the file system after this much was written.
    static constexpr uint64_t kFreeCheckBytes = uint64_t{1024} * 1024;

private:
    bool reopen(std::string& err);
    // A failure goes to standard error once, until a line is written again.
    void report_once(const std::string& what);
    void rotate_by_size();
    void roll_day(int today);
    // The live file to a dated archive name (the day its lines belong to, .1, .2… on a clash).
    void archive_live(int day);
    // Under mu_: room before a chunk of len bytes goes out (budget, free space).
    void make_room(uint64_t len);
    // The rotated files of this log (name, size, time), oldest first.
    struct Archive {
        std::string path;
        uint64_t size;
        timespec mtime;
    };
    std::vector<Archive> archives() const;
    // Removes the oldest rotated files until the folder and free-space limits hold.
    void trim();
    void remove_old_days(int today);
    void close_fd();
    // Under mu_: the held lines, then none.
    void flush_locked();
    // Under mu_: the lines of text (each ending at its Held::end) in as few writes as the
    // size and day limits allow.
    struct Held {
        size_t end;  // one past the line's last byte in the text
        time_t sec;  // the line's time
    };
    void write_lines(std::string_view text, const Held* lines, size_t count);
    // Under mu_: local_day of sec, computed once per second.
    int day_of(time_t sec);
    bool write_chunk(std::string_view chunk);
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
    time_t day_sec_ = -1;  // the second day_ was computed for
    int day_ = 0;
    bool reported_ = false;
    bool ever_opened_ = false;  // a folder gone later is made again
    int watch_fd_ = -1;  // inotify; -1 while nothing is watched
    dev_t watched_dev_ = 0;
    ino_t watched_ino_ = 0;
    timespec watched_since_{};  // CLOCK_MONOTONIC of the last full check
    uint64_t budget_ = 0;  // the file and its rotated files; 0: no limit
    uint64_t min_free_ = 0;  // free bytes of the file system kept; 0: no floor
    uint64_t since_free_check_ = 0;
    std::string held_;  // lines of one thread waiting to be written together
    std::vector<Held> held_lines_;
    pthread_t held_by_{};
};

}  // namespace zlogimpl
