#include "zlog/zlog_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

namespace zlogimpl {

namespace {

bool exists(const std::string& p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

std::string day_text(int day)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%08d", day);
    return buf;
}

// yyyymmdd minus n calendar days.
int day_minus(int day, int n)
{
    tm t{};
    t.tm_year = day / 10000 - 1900;
    t.tm_mon = day / 100 % 100 - 1;
    t.tm_mday = day % 100 - n;
    t.tm_hour = 12;
    time_t secs = timegm(&t);
    gmtime_r(&secs, &t);
    return (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday;
}

// "<base>.yyyymmdd" or "<base>.yyyymmdd.k": the archive's day, else 0.
int archive_day(std::string_view name, std::string_view base)
{
    if (name.size() < base.size() + 9 || !name.starts_with(base) || name[base.size()] != '.')
        return 0;
    std::string_view rest = name.substr(base.size() + 1);
    if (!std::all_of(rest.begin(), rest.begin() + 8, [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    int day = 0;
    std::from_chars(rest.data(), rest.data() + 8, day);
    rest.remove_prefix(8);
    if (!rest.empty()) {
        if (rest.size() < 2 || rest[0] != '.')
            return 0;
        for (char c : rest.substr(1))
            if (c < '0' || c > '9')
                return 0;
    }
    return day;
}

// "<base>.N" (a size rotation) or a day archive: a rotated file of base.
bool is_archive(std::string_view name, std::string_view base)
{
    if (archive_day(name, base) != 0)
        return true;
    if (name.size() < base.size() + 2 || !name.starts_with(base) || name[base.size()] != '.')
        return false;
    return std::all_of(name.begin() + static_cast<long>(base.size()) + 1, name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

size_t write_all(int fd, std::string_view data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

int local_day(time_t t)
{
    tm local{};
    localtime_r(&t, &local);
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

LogFile::LogFile(std::string path, mode_t perms, uint64_t max_size, int max_count, int keep_days, long fsync_period)
    : path_(std::move(path)), perms_(perms), max_size_(max_size), max_count_(max_count), keep_days_(keep_days),
      fsync_period_(fsync_period)
{}

LogFile::~LogFile()
{
    {
        std::lock_guard lock(mu_);
        flush_locked();
    }
    close_fd();
    drop_watch();
}

void LogFile::remember_identity()
{
    struct stat st;
    if (fstat(fd_, &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
}

// True when the path no longer names the open file (deleted or moved away by hand).
bool LogFile::path_moved() const
{
    struct stat st;
    return stat(path_.c_str(), &st) != 0 || st.st_ino != ino_ || st.st_dev != dev_;
}

// A stat of the path on every line costs more than the write itself. The same answer
// comes from inotify: while no watched name changed (and within a second of the last
// full check, for what inotify cannot see, such as a mount), the path still names the
// open file.
bool LogFile::replaced()
{
    const bool armed = watch_fd_ >= 0 && watched_dev_ == dev_ && watched_ino_ == ino_;
    bool quiet = false;
    if (armed) {
        // Only whether an event waits matters: after one the watches are set anew on a
        // fresh descriptor, so the events themselves are never read.
        pollfd pfd{watch_fd_, POLLIN, 0};
        quiet = ::poll(&pfd, 1, 0) == 0;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (quiet && now.tv_sec - watched_since_.tv_sec < 1)
        return false;
    if (path_moved()) {
        drop_watch();
        watched_since_ = {};  // the reopened file is watched from its first line
        return true;
    }
    // A change that left the file in place may still have moved a folder: watch anew.
    // Where watching failed, try again a second later, not on every line.
    if (quiet)
        watched_since_ = now;
    else if (watch_fd_ >= 0 || now.tv_sec - watched_since_.tv_sec >= 1)
        watch_path();
    return false;
}

void LogFile::watch_path()
{
    drop_watch();
    clock_gettime(CLOCK_MONOTONIC, &watched_since_);
    // Relative paths depend on the working folder: those keep the full check per line.
    if (path_.empty() || path_[0] != '/')
        return;
    watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd_ < 0)
        return;
    // Each name on the path as written (a link itself) and as resolved (where it points).
    // A folder matters only when it moves or goes (its link count changes with every
    // subfolder made in it, as in /tmp); the file also when its links change (unlink,
    // another file renamed over it).
    bool ok = true;
    for (size_t end = path_.find('/', 1);; end = path_.find('/', end + 1)) {
        const std::string prefix = path_.substr(0, end);
        const uint32_t changes = IN_MOVE_SELF | IN_DELETE_SELF | (end == std::string::npos ? IN_ATTRIB : 0);
        ok = ok && inotify_add_watch(watch_fd_, prefix.c_str(), changes | IN_DONT_FOLLOW) >= 0 &&
             inotify_add_watch(watch_fd_, prefix.c_str(), changes) >= 0;
        if (end == std::string::npos)
            break;
    }
    // The file may have changed while the watches were being set.
    if (!ok || path_moved()) {
        drop_watch();
        return;
    }
    watched_dev_ = dev_;
    watched_ino_ = ino_;
}

void LogFile::drop_watch()
{
    if (watch_fd_ >= 0)
        ::close(watch_fd_);
    watch_fd_ = -1;
}

void LogFile::close_fd()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void LogFile::report_once(const std::string& what)
{
    if (!reported_)
        fprintf(stderr, "zlog: %s\n", what.c_str());
    reported_ = true;
}

namespace {

std::string errno_text(int err)
{
    char why[128];  // strerror_r: strerror may share one buffer between threads
    return strerror_r(err, why, sizeof why);
}

// The folder of the file path, entered one name at a time without following a symbolic
// link: whoever owns a folder on the way must not choose where the file lands. With
// make, a missing folder is made (mode 0755, whatever the umask). Its descriptor, or -1
// with errno and err set.
int open_folder(const std::string& path, bool make, std::string& err)
{
    const size_t last = path.rfind('/');
    int fd = ::open(!path.empty() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (last == std::string::npos || fd < 0)
        return fd;
    for (size_t pos = path[0] == '/' ? 1 : 0; pos < last;) {
        size_t slash = path.find('/', pos);
        const std::string name = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (name.empty() || name == ".")
            continue;
        int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && make && (::mkdirat(fd, name.c_str(), 0755) == 0 || errno == EEXIST)) {
            next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next >= 0)
                (void)::fchmodat(fd, name.c_str(), 0755, 0);  // the umask must not narrow it
        }
        if (next < 0) {
            const int e = errno;
            struct stat st;
            const std::string folder = path.substr(0, slash);
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                err = std::string("refusing to write through the symbolic link ")
                          .append(folder)
                          .append(" (on the way to ")
                          .append(path)
                          .append(")");
            else
                err = std::string("cannot open ").append(path).append(": ").append(folder).append(": ").append(
                    errno_text(e));
            ::close(fd);
            errno = e;
            return -1;
        }
        ::close(fd);
        fd = next;
    }
    return fd;
}

// A file found in place is written only when it is the process's (or root's) and no one
// else may write it beyond what the configuration's perms allow: a file planted by
// another user is not appended to.
bool trusted_file(const struct stat& st, mode_t perms, const std::string& path, std::string& err)
{
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        err = "refusing to write to " + path + ": it belongs to uid " + std::to_string(st.st_uid);
        return false;
    }
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH) & ~perms) != 0) {
        err = "refusing to write to " + path + ": it is writable by group or others";
        return false;
    }
    return true;
}

}  // namespace

bool LogFile::reopen(std::string& err)
{
    close_fd();
    const size_t slash = path_.rfind('/');
    const std::string leaf = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // Folders are made again only for a file opened before: at the start, a missing
    // folder is the configuration's fault and said so.
    const bool make = ever_opened_;
    int e = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int dir = open_folder(path_, make, err);
        if (dir < 0)
            return false;
        // Never through a link: whoever owns the folder must not choose the file written.
        int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms_);
        if (fd >= 0) {
            ::close(dir);
            // The umask must not widen or narrow what the configuration asks for.
            fchmod(fd, perms_);
            fd_ = fd;
            size_ = 0;
            remember_identity();
            ever_opened_ = true;
            return true;
        }
        e = errno;
        if (e != EEXIST) {
            ::close(dir);
            break;
        }
        fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        e = errno;
        ::close(dir);
        if (fd >= 0) {
            struct stat st;
            fstat(fd, &st);
            if (!trusted_file(st, perms_, path_, err)) {
                ::close(fd);
                return false;
            }
            fd_ = fd;
            size_ = static_cast<uint64_t>(st.st_size);
            if (size_ > 0)
                file_day_ = local_day(st.st_mtime);
            dev_ = st.st_dev;
            ino_ = st.st_ino;
            ever_opened_ = true;
            return true;
        }
        if (e == ELOOP) {
            err = "refusing to write through the symbolic link " + path_;
            return false;
        }
        if (e != ENOENT)
            break;
    }
    err = "cannot open " + path_ + ": " + errno_text(e);
    return false;
}

bool LogFile::open(const timespec& now, std::string& err)
{
    std::lock_guard lock(mu_);
    if (!reopen(err))
        return false;
    if (keep_days_ > 0)
        remove_old_days(local_day(now.tv_sec));
    return true;
}

void LogFile::rotate_by_size()
{
    close_fd();
    int top = max_count_;
    if (top > 0) {
        unlink((path_ + "." + std::to_string(top)).c_str());
    } else {
        top = 1;
        while (exists(path_ + "." + std::to_string(top)))
            ++top;
    }
    // A gap in the numbers fails with ENOENT, which is fine; a move that fails leaves the
    // lines in the live file, and the next line tries the rotation again.
    for (int i = top - 1; i >= 1; --i)
        (void)rename((path_ + "." + std::to_string(i)).c_str(), (path_ + "." + std::to_string(i + 1)).c_str());
    if (top > 0)
        (void)rename(path_.c_str(), (path_ + ".1").c_str());
    std::string err;
    if (!reopen(err))
        report_once(err);
}

void LogFile::archive_live(int day)
{
    close_fd();
    std::string target = path_ + "." + day_text(day);
    if (exists(target)) {
        // Never overwrite an archive (the clock went back, or a restart on the same day).
        int k = 1;
        while (exists(target + "." + std::to_string(k)))
            ++k;
        target += "." + std::to_string(k);
    }
    (void)rename(path_.c_str(), target.c_str());  // failing, the lines stay in the live file
    std::string err;
    if (!reopen(err))
        report_once(err);
}

void LogFile::roll_day(int today)
{
    archive_live(file_day_);
    file_day_ = today;
    remove_old_days(today);
}

std::vector<LogFile::Archive> LogFile::archives() const
{
    std::vector<Archive> out;
    const std::string dir = folder_of(path_);
    const size_t slash = path_.rfind('/');
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d)
        return out;
    while (dirent* e = readdir(d.get())) {
        if (!is_archive(e->d_name, base))
            continue;
        const std::string p = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out.push_back(Archive{p, static_cast<uint64_t>(st.st_size), st.st_mtim});
    }
    std::sort(out.begin(), out.end(), [](const Archive& a, const Archive& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec)
            return a.mtime.tv_sec < b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec)
            return a.mtime.tv_nsec < b.mtime.tv_nsec;
        return a.path < b.path;
    });
    return out;
}

void LogFile::set_space_limits(uint64_t folder_bytes, uint64_t min_free_bytes)
{
    std::lock_guard lock(mu_);
    budget_ = folder_bytes;
    min_free_ = min_free_bytes;
    trim();
}

void LogFile::trim()
{
    since_free_check_ = 0;
    if (budget_ == 0 && min_free_ == 0)
        return;
    const std::string dir = folder_of(path_);
    auto free_low = [&] {
        struct statvfs v;
        return min_free_ > 0 && statvfs(dir.c_str(), &v) == 0 &&
               static_cast<uint64_t>(v.f_bavail) * v.f_frsize < min_free_;
    };
    // Room for the live file to fill its piece: the folder never passes the budget.
    const uint64_t piece = std::max(budget_ / 8, kMinPiece);
    const uint64_t keep = budget_ == 0 ? UINT64_MAX : budget_ > piece ? budget_ - piece : 0;
    std::vector<Archive> list = archives();
    uint64_t total = 0;
    for (const Archive& a : list)
        total += a.size;
    bool low = free_low();
    size_t removed_for_space = 0;
    for (const Archive& a : list) {
        if (total <= keep && !low)
            break;
        if (unlink(a.path.c_str()) == 0 || errno == ENOENT) {
            total -= a.size;
            removed_for_space += low ? 1 : 0;
            if (low)
                low = free_low();
        }
    }
    if (low && size_ >= kMinPiece) {
        // Nothing older is left: the live file's lines go as well, the card must not fill.
        close_fd();
        unlink(path_.c_str());
        std::string err;
        if (!reopen(err))
            report_once(err);
        ++removed_for_space;
    }
    if (removed_for_space > 0)
        fprintf(stderr, "zlog: %s: less than %llu bytes free: removed the %zu oldest log file(s)\n", dir.c_str(),
                static_cast<unsigned long long>(min_free_), removed_for_space);
}

void LogFile::remove_old_days(int today)
{
    int cutoff = day_minus(today, keep_days_);
    size_t slash = path_.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d)
        return;
    while (dirent* e = readdir(d.get())) {
        int day = archive_day(e->d_name, base);
        if (day != 0 && day < cutoff)
            unlink((dir + "/" + e->d_name).c_str());
    }
}

void LogFile::write_line(std::string_view line, const timespec& now, bool hold)
{
    std::lock_guard lock(mu_);
    const pthread_t self = pthread_self();
    if (!held_lines_.empty() && (!hold || !pthread_equal(held_by_, self)))
        flush_locked();
    if (hold) {
        held_by_ = self;
        held_ += line;
        held_lines_.push_back(Held{held_.size(), now.tv_sec});
        if (held_.size() >= kHoldMax)
            flush_locked();
        return;
    }
    const Held one{line.size(), now.tv_sec};
    write_lines(line, &one, 1);
}

void LogFile::flush_held()
{
    std::lock_guard lock(mu_);
    if (!held_lines_.empty() && pthread_equal(held_by_, pthread_self()))
        flush_locked();
}

void LogFile::flush_locked()
{
    if (held_lines_.empty())
        return;
    write_lines(held_, held_lines_.data(), held_lines_.size());
    held_.clear();
    held_lines_.clear();
}

void LogFile::write_lines(std::string_view text, const Held* lines, size_t count)
{
    std::string err;
    if ((fd_ < 0 || replaced()) && !reopen(err)) {
        report_once(err);
        // Not lost, and not written where the path may now lead: standard error has them.
        write_all(STDERR_FILENO, text);
        return;
    }
    // Each line is checked against the day and size limits as if it came alone; the
    // lines between two such events go out in one write.
    size_t start = 0;  // first byte not written yet
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t len = lines[i].end - pos;
        const uint64_t size_now = size_ + (pos - start);
        bool roll = false;
        int today = 0;
        if (keep_days_ > 0) {
            today = day_of(lines[i].sec);
            if (file_day_ == 0 || size_now == 0)
                file_day_ = today;
            else if (today > file_day_)
                roll = true;
        }
        const bool rotate = !roll && max_size_ > 0 && size_now > 0 && size_now + len > max_size_;
        // Within a budget the file goes in pieces, so that an older one can be removed.
        const bool split = !roll && !rotate && budget_ > 0 && size_now > 0 &&
                           size_now + len > std::max(budget_ / 8, kMinPiece);
        if (roll || rotate || split) {
            if (!write_chunk(text.substr(start, pos - start)))
                return;
            start = pos;
            if (roll)
                roll_day(today);
            // A piece of a size rule is one of its numbered files.
            if ((max_size_ > 0 && size_ > 0 && size_ + len > max_size_) || (split && max_size_ > 0))
                rotate_by_size();
            else if (split)
                archive_live(keep_days_ > 0 ? file_day_ : day_of(lines[i].sec));
            if (budget_ > 0 || min_free_ > 0)
                trim();
            if (fd_ < 0)
                return;
        }
        pos = lines[i].end;
    }
    if (!write_chunk(text.substr(start, pos - start)))
        return;
    if (min_free_ > 0 && (since_free_check_ += pos - start) >= kFreeCheckBytes)
        trim();
    if (fsync_period_ > 0 && (since_sync_ += static_cast<long>(count)) >= fsync_period_) {
        fsync(fd_);
        since_sync_ = 0;
    }
}

int LogFile::day_of(time_t sec)
{
    // localtime_r takes the zone's lock and walks its rules: too dear for every line.
    if (sec != day_sec_) {
        day_sec_ = sec;
        day_ = local_day(sec);
    }
    return day_;
}

bool LogFile::write_chunk(std::string_view chunk)
{
    if (fd_ < 0)
        return false;
    if (chunk.empty())
        return true;
    size_t written = write_all(fd_, chunk);
    size_ += written;
    if (written < chunk.size()) {
        char buf[128];  // strerror_r: strerror may share one buffer between threads
        const char* why = strerror_r(errno, buf, sizeof buf);
        report_once("cannot write " + path_ + ": " + why);
        return false;
    }
    reported_ = false;
    return true;
}

}  // namespace zlogimpl
