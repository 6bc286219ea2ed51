#include "identity/file_helpers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/log.h"
#include "common/log_escape.h"
#include "platform/files.h"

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

void refuse_if_link(const char* path)
{
    struct stat st {};
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
        my_zlog_error("拒绝通过符号链接写入: %s", path);
}

int copy_bytes(const char* src, const char* dst, bool& dst_opened, bool exclusive)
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

