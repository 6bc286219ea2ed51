#include "identity/id_check.h"

#include <charconv>
#include <cstddef>

#include "actuation/control.h"
#include "common/log.h"
#include "common/log_escape.h"
#include "common/shared_state.h"
#include "identity/id_backup.h"
#include "identity/id_line.h"

std::string gStartModelKey;
std::atomic<bool> gDeviceIdChanged{false};

namespace {

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Twelve digits naming a real minute (YYYYMMDDhhmm) after 1970.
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
    return extract_timestamp(backup_name(date).c_str()) > 0;
}

}  // namespace

std::string running_model_key()
{
    if (const ModelProfile* model = control::model())
        return model->key;
    return gStartModelKey;
}

bool device_change_refused(std::string_view date, std::string_view id)
{
    if (gDeviceIdChanged) {
        my_zlog_error("本次运行已更改过设备ID,等待重启,拒绝再次改名: %s", log_escape(id).c_str());
        return true;
    }
    if (!device_id_topic_safe(id)) {
        my_zlog_error("新设备ID不可用(1到14个字符,不含+#/和控制字符),拒绝改名: %s", log_escape(id).c_str());
        return true;
    }
    if (!change_date_usable(date)) {
        my_zlog_error("改名日期不可用(须为12位数字的真实时刻YYYYMMDDhhmm),拒绝改名: %s", log_escape(date).c_str());
        return true;
    }
    const std::string new_key = parse_id_line(id).key;
    const std::string running_key = running_model_key();
    if (new_key != running_key) {
        my_zlog_error("新设备ID的型号\"%s\"与运行中的型号\"%s\"不同,拒绝改名(换型号须在本机编辑设备文件): %s",
                      log_escape(new_key).c_str(), log_escape(running_key).c_str(), log_escape(id).c_str());
        return true;
    }
    return false;
}
