#include "identity/fileopen.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "common/config.h"
#include "common/delay.h"
#include "common/log.h"
#include "common/log_escape.h"
#include "common/protocol.h"
#include "identity/id_backup.h"
#include "identity/id_check.h"
#include "identity/id_line.h"
#include "identity/judg.h"

char buffer_device[30];
std::size_t buffer_device_length = 0;

namespace {

// The daemon's one model table, kept for the whole run.
HashTable* g_model_table = nullptr;

// The log sits in the root, where a new user does not look: the wait is also said on
// standard error, once for a missing or empty file, and for a file of the wrong kind as
// soon as it is found (the user must remove it).
void tell_waiting(std::string& told, const std::string& path, const char* why, bool odd = false)
{
    if (told == why || (!told.empty() && !odd))
        return;
    told = why;
    std::fprintf(stderr, "rcnode: waiting for the device ID file %s (%s)\n", path.c_str(), why);
}

}  // namespace

char* device_inspect()
{
    char* backup = read_device_back_fail();
    const std::string path = id_file_path();
    std::string told;
    for (;;) {
        const IdText t = read_id_file_else_backup(buffer_device, sizeof buffer_device, backup);
        if (t.from == IdSource::File) {
            buffer_device_length = t.length;
            my_zlog_debug("读取到文件内容: %s", log_escape(std::string_view(buffer_device, t.length)).c_str());
            return buffer_device;
        }
        if (t.from == IdSource::Backup)
            return t.text;
        if (t.file.state == IdFileState::NotRegular) {
            if (told != t.file.what)  // once, not on every try
                my_zlog_error("设备文件不是普通文件,等待中: %s", path.c_str());
            tell_waiting(told, path, t.file.what, true);
        } else if (t.file.state == IdFileState::Missing) {
            my_zlog_debug("文件 %s 打开失败，等待中...", path.c_str());
            tell_waiting(told, path, "missing");
        } else {
            my_zlog_debug("文件为空，等待中...");
            tell_waiting(told, path, "empty");
        }
        Delay_Ms(1, 0);
    }
}

int Device_File_Init()
{
    char* id = device_inspect();
    // The line by the count of bytes read, so that a NUL inside it is seen (and refused
    // for the topics) rather than taken for its end.
    const std::size_t length = id == buffer_device ? buffer_device_length : buffer_device_change_fail_length;
    const DeviceIdLine line = parse_id_line(std::string_view(id, length));
    if (line.line.size() < length)
        id[kDeviceIdMax] = '\0';  // the buffer holds the bare ID
    my_zlog_info("开始初始化了");
    gStartModelKey = line.key;

    if (!g_model_table) {
        g_model_table = createHashTable(10);
        hash_insert_init(g_model_table);
    }
    if (line.topic_safe) {
        Device_judg(find(g_model_table, line.key.c_str()), line.key.c_str());
    } else {
        my_zlog_error("设备号不能用于topic(含有+#/或控制字符): %s", log_escape(line.line).c_str());
        Device_judg(-1, line.key.c_str());
    }
    my_zlog_info("判断成功了");

    Delay_Ms(settings().startup_pause_s, 0);

    const char* topic_text = device_name_exists ? kFallbackDeviceId : line.id.c_str();
    std::snprintf(TOPIC2_middle, sizeof TOPIC2_middle, "%s", protocol::report_topic(topic_text).c_str());
    std::snprintf(TOPIC_middle, sizeof TOPIC_middle, "%s", protocol::command_topic(topic_text).c_str());
    std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", topic_text);
    topic_middle_value();
    my_zlog_info("1:%s,2:%s,3:%s", TOPIC, TOPIC2, TOPIC3);
    return 0;
}
