#include "identity/device_change.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "common/log_escape.h"
#include "identity/id_line.h"
#include "identity/judg.h"
#include "platform/command.h"
#include "platform/files.h"

char buffer_device_change_fail[40];
std::size_t buffer_device_change_fail_length = 0;

void (*device_change_step_hook)(const char* step) = nullptr;

namespace {

void step_done(const char* step)
{
    if (device_change_step_hook)
        device_change_step_hook(step);
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A date names the backup file, and the rollback lookup finds a backup only by a date it
// can parse: twelve digits naming a real minute (YYYYMMDDhhmm) after 1970.
bool change_date_usable(std::string_view date)
{
    if (date.size() != 12)
        return false;
    for (char c : date) {
        if (c < '0' || c > '9')
            return false;
    }
    auto field = [&](std::size_t at, std::size_t n) {
        int v = 0;
        std::from_chars(date.data() + at, date.data() + at + n, v);
        return v;
    };
    const int year = field(0, 4), month = field(4, 2), day = field(6, 2), hour = field(8, 2), minute = field(10, 2);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || day < 1)
        return false;
    if (day > kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0))
        return false;
    const std::string name = "Deviceld.txt." + std::string(date);
    return extract_timestamp(name.c_str()) > 0;
}

// Makes a completed rename or create in dir survive a power cut.
int sync_directory(const std::string& dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    close(fd);
    return rc;
}

std::string parent_of(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int64_t extract_timestamp(const char* name)
{
    const char* dot = std::strrchr(name, '.');
    if (!dot)
        return 0;
    char text[20];
    std::snprintf(text, sizeof text, "%s", dot + 1);  // at most 19 characters
    struct tm tm {};
    if (!strptime(text, "%Y%m%d%H%M", &tm))
        return 0;
    tm.tm_isdst = 0;
    return static_cast<int64_t>(mktime(&tm));
}

char* find_latest_file(const char* dir)
{
    DIR* d = opendir(dir);
    if (!d) {
        my_zlog_error("无法打开目录: %s", dir);
        return nullptr;
    }
    int64_t best_time = 0;
    std::string best;
    while (const dirent* entry = readdir(d)) {
        if (entry->d_type != DT_REG)
            continue;
        int64_t t = extract_timestamp(entry->d_name);
        if (t > best_time) {
            best_time = t;
            best = entry->d_name;
        }
    }
    closedir(d);
    return best.empty() ? nullptr : strdup(best.c_str());
}

char* device_changename_back_fail()
{
    std::string dir = root_path("deviceback");
    char* name = find_latest_file(dir.c_str());
    if (!name) {
        my_zlog_warn("未找到任何备份文件");
        return nullptr;
    }
    std::string full = dir + "/" + name;
    std::free(name);
    char* path = strdup(full.c_str());
    if (!path) {
        my_zlog_error("内存分配失败");
        return nullptr;
    }
    my_zlog_debug("回退路径为: %s", log_escape(path).c_str());
    return path;
}

char* read_device_back_fail()
{
    char* path = device_changename_back_fail();
    if (!path)
        return nullptr;
    std::FILE* f = std::fopen(path, "r");
    std::free(path);
    // Read aside: a failed second read must leave the line of the first in place, which
    // the ID reader then falls back on.
    char line[sizeof buffer_device_change_fail];
    std::size_t n = 0;
    if (f) {
        n = read_first_line(f, line, sizeof line);
        (void)std::fclose(f);  // read only: nothing is lost if closing fails
    }
    if (n == 0) {
        my_zlog_debug("读取备份文件失败");
        return nullptr;
    }
    std::memcpy(buffer_device_change_fail, line, n + 1);
    buffer_device_change_fail_length = n;
    my_zlog_debug("读取到备份文件内容: %s", log_escape(std::string_view(buffer_device_change_fail, n)).c_str());
    return buffer_device_change_fail;
}

int file_exists(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0 ? 1 : 0;
}

int remove_file(const char* path)
{
    if (std::remove(path) == 0)
        return 1;
    my_zlog_warn("删除文件失败: %s", path);
    return 0;
}

int create_directory_if_not_exists(const char* path)
{
    if (std::strlen(path) >= 1024) {
        my_zlog_error("路径过长: %s", path);
        return -1;
    }
    std::string dir = path;
    if (dir.empty() || dir.back() != '/')
        dir += '/';  // the directory itself too
    std::string failed;
    std::vector<std::string> created;
    // A name that exists, of whatever type, is passed over.
    const int rc = platform::make_missing_dirs(dir, false, failed, &created);
    const int err = errno;
    for (const std::string& made : created)
        my_zlog_debug("已创建目录: %s", made.c_str());
    if (rc != 0) {
        char why[128];  // strerror_r: strerror may share one buffer between threads
        my_zlog_error("创建目录失败: %s (%s)", failed.c_str(), strerror_r(err, why, sizeof why));
        return -1;
    }
    return 0;
}

namespace {

// Tells why a name the daemon writes was refused when it is a symbolic link.
void refuse_if_link(const char* path)
{
    struct stat st {};
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
        my_zlog_error("拒绝通过符号链接写入: %s", path);
}

// copy_file; dst_opened tells whether dst was opened, and so emptied, before a failure.
// dst is never written through a symbolic link; exclusive: dst must not exist yet.
int copy_bytes(const char* src, const char* dst, bool& dst_opened, bool exclusive = false)
{
    dst_opened = false;
    std::FILE* in = std::fopen(src, "rb");
    if (!in) {
        my_zlog_warn("无法打开源文件: %s", src);
        return -1;
    }
    const int out_fd = open(dst, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0666);
    std::FILE* out = out_fd >= 0 ? fdopen(out_fd, "wb") : nullptr;
    if (!out) {
        if (out_fd >= 0)
            close(out_fd);
        else
            refuse_if_link(dst);
        my_zlog_warn("无法打开目标文件: %s", dst);
        (void)std::fclose(in);
        return -1;
    }
    dst_opened = true;
    char chunk[1024];
    int rc = 0;
    for (;;) {
        std::size_t n = std::fread(chunk, 1, sizeof chunk, in);
        if (n == 0)
            break;
        if (std::fwrite(chunk, 1, n, out) < n) {
            my_zlog_warn("写入文件出错: %s", dst);
            rc = -1;
            break;
        }
    }
    if (rc == 0 && std::ferror(in)) {
        // A read error is not the end of the file: the copy would be cut short.
        my_zlog_warn("读取文件出错: %s", src);
        rc = -1;
    }
    // The copy may be the only trace of the old file once the source is gone.
    if (rc == 0 && (std::fflush(out) != 0 || fsync(fileno(out)) != 0)) {
        my_zlog_warn("写入文件出错: %s", dst);
        rc = -1;
    }
    (void)std::fclose(in);  // read only; the copy's close is what counts
    if (std::fclose(out) != 0 && rc == 0) {
        my_zlog_warn("写入文件出错: %s", dst);
        rc = -1;
    }
    return rc;
}

}  // namespace

int copy_file(const char* src, const char* dst)
{
    bool dst_opened = false;
    return copy_bytes(src, dst, dst_opened);
}

int rename_and_move_file(const char* from, const char* name, const char* dir)
{
    char to[1024];
    std::snprintf(to, sizeof to, "%s/%s", dir, name);
    my_zlog_debug("尝试移动文件: %s -> %s", log_escape(from).c_str(), log_escape(to).c_str());
    if (std::rename(from, to) == 0) {
        my_zlog_debug("文件已移动至 %s", log_escape(to).c_str());
        return 0;
    }
    int err = errno;
    char buf[128];  // strerror_r: strerror may share one buffer between threads
    const char* why = strerror_r(err, buf, sizeof buf);
    my_zlog_warn("rename()失败: %s -> %s, 错误: %s", log_escape(from).c_str(), log_escape(to).c_str(), why);
    if (err != EXDEV) {
        my_zlog_warn("移动文件失败: %s", why);
        return -1;
    }
    bool to_opened = false;
    if (copy_bytes(from, to, to_opened) != 0) {
        my_zlog_warn("复制文件失败: %s -> %s", log_escape(from).c_str(), log_escape(to).c_str());
        // A partial copy must not pass for a backup later; a file of that name that the
        // copy never opened (an earlier backup of the same date) stays as it was.
        if (to_opened)
            unlink(to);
        return -1;
    }
    // The copy's name must be on disk before the source goes, or a power cut could
    // take both.
    if (sync_directory(parent_of(to)) != 0)
        my_zlog_warn("目录同步失败: %s", parent_of(to).c_str());
    if (unlink(from) != 0) {
        my_zlog_warn("删除源文件失败: %s", from);
        return -1;
    }
    my_zlog_debug("跨文件系统移动成功: %s", log_escape(to).c_str());
    return 0;
}

namespace {

// Links (or, across file systems, copies and syncs) the ID file to dir/name without
// taking it away: a temporary name first, renamed over any backup of that name, so a
// crash never leaves a cut-off backup under a name the lookup reads.
int backup_device_file(const char* from, const char* name, const char* dir)
{
    char to[1024];
    std::snprintf(to, sizeof to, "%s/%s", dir, name);
    const std::string temp = std::string(to) + ".tmp" + std::to_string(getpid());
    my_zlog_debug("尝试移动文件: %s -> %s", from, to);
    // A link planted at either name would take the backup elsewhere: refused.
    for (const char* name_used : {static_cast<const char*>(to), temp.c_str()}) {
        struct stat st {};
        if (lstat(name_used, &st) == 0 && S_ISLNK(st.st_mode)) {
            my_zlog_error("拒绝通过符号链接写入: %s", name_used);
            return -1;
        }
    }
    unlink(temp.c_str());  // left by a crash of an earlier process of the same PID
    if (link(from, temp.c_str()) != 0) {
        int err = errno;
        char buf[128];  // strerror_r: strerror may share one buffer between threads
        const char* why = strerror_r(err, buf, sizeof buf);
        my_zlog_warn("link()失败: %s -> %s, 错误: %s", log_escape(from).c_str(), log_escape(to).c_str(), why);
        // Some file systems (FAT) have no hard links: they get a copy as well.
        if (err != EXDEV && err != EPERM && err != ENOTSUP && err != EMLINK) {
            my_zlog_warn("移动文件失败: %s", why);
            return -1;
        }
        bool opened = false;
        if (copy_bytes(from, temp.c_str(), opened, true) != 0) {
            my_zlog_warn("复制文件失败: %s -> %s", log_escape(from).c_str(), log_escape(to).c_str());
            if (opened)
                unlink(temp.c_str());
            return -1;
        }
        my_zlog_debug("跨文件系统移动成功: %s", to);
    }
    step_done("backup_linked");
    if (std::rename(temp.c_str(), to) != 0) {
        my_zlog_warn("移动文件失败: %s", to);
        unlink(temp.c_str());
        return -1;
    }
    unlink(temp.c_str());  // still there when it and the old backup were one file
    if (sync_directory(dir) != 0)
        my_zlog_warn("目录同步失败: %s", dir);
    my_zlog_debug("文件已移动至 %s", to);
    return 0;
}

}  // namespace

int write_device_id(const char* path, const char* id)
{
    // The new ID goes to a synced file beside the ID file and is renamed over it, so a
    // power cut leaves the old state or the new one, never a cut-off ID. The temporary
    // name is the daemon's own: made here (O_EXCL), never a link found in its place.
    const std::string temp = std::string(path) + ".new." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        struct stat st {};
        // A file left by a crash of an earlier process of the same PID is the daemon's.
        if (lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(temp.c_str()) == 0)
            fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        refuse_if_link(temp.c_str());
        my_zlog_error("无法写入文件: %s", path);
        return -1;
    }
    step_done("temp_opened");
    // The new file takes the old one's owner and mode, as writing it in place did: the
    // service's umask must not hide the ID from the desktop user's tools.
    struct stat old_file {};
    if (stat(path, &old_file) == 0) {
        (void)!fchown(fd, old_file.st_uid, old_file.st_gid);
        fchmod(fd, old_file.st_mode & 07777);
    }
    bool ok = platform::write_all(fd, id, std::strlen(id));
    if (ok)
        step_done("temp_written");
    if (ok && fsync(fd) != 0)
        ok = false;
    if (ok)
        step_done("temp_synced");
    if (close(fd) != 0)
        ok = false;
    if (ok && std::rename(temp.c_str(), path) != 0)
        ok = false;
    if (!ok) {
        my_zlog_error("无法写入文件: %s", path);
        unlink(temp.c_str());
        return -1;
    }
    step_done("renamed");
    if (sync_directory(parent_of(path)) != 0)
        my_zlog_warn("目录同步失败: %s", parent_of(path).c_str());
    step_done("dir_synced");
    my_zlog_debug("成功写入设备ID到 %s", path);
    platform::run_shell("sudo reboot");
    return 0;
}

int device_changename_back(std::string_view date, std::string_view id)
{
    if (!device_id_topic_safe(id)) {
        my_zlog_error("新设备ID不可用(1到14个字符,不含+#/和控制字符),拒绝改名: %s", log_escape(id).c_str());
        return -1;
    }
    if (!change_date_usable(date)) {
        my_zlog_error("改名日期不可用(须为12位数字的真实时刻YYYYMMDDhhmm),拒绝改名: %s", log_escape(date).c_str());
        return -1;
    }
    std::string id_file = root_path("Deviceld.txt");
    std::string backup_dir = root_path("deviceback");
    if (!file_exists(id_file.c_str())) {
        my_zlog_warn("设备文件不存在: %s", id_file.c_str());
        return 0;
    }
    struct stat id_stat {};
    if (lstat(id_file.c_str(), &id_stat) != 0 || !S_ISREG(id_stat.st_mode)) {
        my_zlog_error("设备文件不是普通文件,拒绝改名: %s", id_file.c_str());
        return -1;
    }
    // The root folder may be the desktop user's: root writes the ID and its backups only
    // where no folder on the way is a link (one swapped in would choose where they land).
    for (const std::string& folder : {settings().root, backup_dir}) {
        std::string why;
        const int fd = platform::open_folder_nofollow(folder, why);
        if (fd >= 0) {
            close(fd);
        } else if (errno == ELOOP) {
            my_zlog_error("拒绝通过符号链接写入: %s", why.c_str());
            return -1;
        }
    }
    my_zlog_debug("设备文件存在，准备备份");
    if (create_directory_if_not_exists(backup_dir.c_str()) != 0) {
        my_zlog_error("创建备份目录失败");
        return -1;
    }
    step_done("backup_dir");
    char name[256];
    std::snprintf(name, sizeof name, "Deviceld.txt.%.*s", static_cast<int>(date.size()), date.data());
    my_zlog_debug("新文件名: %s", log_escape(name).c_str());
    if (backup_device_file(id_file.c_str(), name, backup_dir.c_str()) != 0) {
        my_zlog_warn("设备文件备份失败");
        return -1;
    }
    step_done("backed_up");
    return write_device_id(id_file.c_str(), std::string(id).c_str());
}

int device_changename_back(const char* date, const char* id)
{
    return device_changename_back(std::string_view(date ? date : ""), std::string_view(id ? id : ""));
}
