#include "identity/device_change.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "actuation/control.h"
#include "common/config.h"
#include "common/log.h"
#include "common/log_escape.h"
#include "identity/file_helpers.h"
#include "identity/id_backup.h"
#include "identity/id_check.h"
#include "identity/id_file.h"
#include "platform/command.h"
#include "platform/files.h"

void (*device_change_step_hook)(const char* step) = nullptr;

namespace {

void step_done(const char* step)
{
    if (device_change_step_hook)
        device_change_step_hook(step);
}

// Links (or, across file systems, copies and syncs) the ID file to dir/name without
// taking it away: a temporary name first, renamed over any backup of that name, so a
// crash never leaves a cut-off backup under a name the lookup reads.
int backup_device_file(const char* from, const char* name, const char* dir)
{
    char to[1024];
    std::snprintf(to, sizeof to, "%s/%s", dir, name);
    const std::string temp = std::string(to) + ".tmp" + std::to_string(getpid());
    my_zlog_debug("尝试移动文件: %s -> %s", log_escape(from).c_str(), log_escape(to).c_str());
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
        my_zlog_debug("跨文件系统移动成功: %s", log_escape(to).c_str());
    }
    step_done("backup_linked");
    if (std::rename(temp.c_str(), to) != 0) {
        my_zlog_warn("移动文件失败: %s", log_escape(to).c_str());
        unlink(temp.c_str());
        return -1;
    }
    unlink(temp.c_str());  // still there when it and the old backup were one file
    if (sync_directory(dir) != 0)
        my_zlog_warn("目录同步失败: %s", dir);
    my_zlog_debug("文件已移动至 %s", log_escape(to).c_str());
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
    gDeviceIdChanged = true;
    step_done("renamed");
    if (sync_directory(parent_of(path)) != 0)
        my_zlog_warn("目录同步失败: %s", parent_of(path).c_str());
    step_done("dir_synced");
    my_zlog_debug("成功写入设备ID到 %s", path);
    rest_outputs_before_reboot();
    my_log_flush();  // the reboot may end the process before the caller returns
    platform::run_shell("sudo reboot");
    return 0;
}

void rest_outputs_before_reboot() { control::stop_for_good(); }

int device_changename_back(std::string_view date, std::string_view id)
{
    if (device_change_refused(date, id))
        return -1;
    const std::string id_file = id_file_path();
    const std::string backup_dir = backup_dir_path();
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
    std::snprintf(name, sizeof name, "%s", backup_name(date).c_str());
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
