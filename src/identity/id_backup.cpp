#include "identity/id_backup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>

#include "common/config.h"
#include "common/log.h"
#include "common/log_escape.h"
#include "identity/id_file.h"

char buffer_device_change_fail[40];
std::size_t buffer_device_change_fail_length = 0;

std::string backup_dir_path() { return root_path("deviceback"); }

std::string backup_name(std::string_view date) { return "Deviceld.txt." + std::string(date); }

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
    std::string dir = backup_dir_path();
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
