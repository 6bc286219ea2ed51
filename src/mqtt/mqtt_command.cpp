// The command handler: one JSON object per message on TOPIC, handled on the MQTT thread.
// This is the hot path: the payload is parsed where it lies, into an arena; beyond that
// it neither allocates nor locks anything but the control lock.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "actuation/control.h"
#include "camera/opensh.h"
#include "common/delay.h"
#include "common/json.h"
#include "common/json_arena.h"
#include "common/log.h"
#include "common/log_escape.h"
#include "common/protocol.h"
#include "identity/device_change.h"
#include "mqtt/mqtt.h"
#include "platform/command.h"
#include "platform/trace_batch.h"

uint8_t gvalt[3];
uint8_t typeTemp, modeTemp, valTemp, pinTemp;
int32_t gmessage_type = 10086;

namespace {

// The integer view of a member: truncated toward zero; absent or not a number reads 0.
int number_of(const cJSON* object, const char* name)
{
    const cJSON* item = cJSON_GetObjectItem(object, name);
    return cJSON_IsNumber(item) ? item->valueint : 0;
}

uint8_t low_byte(int value) { return static_cast<uint8_t>(static_cast<unsigned>(value) & 0xffu); }

// The text of a string member, or nullptr.
const char* text_of(const cJSON* object, const char* name)
{
    const cJSON* item = cJSON_GetObjectItem(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// "Error before: [the rest from where parsing failed]", escaped. A parse bounded by its
// length puts a failure at the end of the text on its last byte: there, a copy that ends
// in a NUL says which of the two it was. The rest runs to the payload's end, NULs included.
void log_parse_error(const char* payload, size_t text_length, size_t length, const char* parse_end)
{
    size_t at = parse_end && parse_end >= payload && parse_end <= payload + text_length
                    ? static_cast<size_t>(parse_end - payload)
                    : text_length;
    if (at + 1 == text_length) {
        const std::string copy(payload, text_length);
        const char* end = nullptr;
        JsonPtr again(cJSON_ParseWithOpts(copy.c_str(), &end, false));
        if (!again && end && end >= copy.c_str() && end <= copy.c_str() + text_length)
            at = static_cast<size_t>(end - copy.c_str());
    }
    my_zlog_error("Error before: [%s]", log_escape(std::string_view(payload + at, length - at)).c_str());
}

}  // namespace

void on_message(mosquitto*, void*, const mosquitto_message* msg)
{
    if (!msg)
        return;
    // A retained message is an old command replayed by the broker at every subscription:
    // obeyed, it reboots or drives the machine with nobody sending.
    if (msg->retain) {
        my_zlog_notice("Dropped a retained message on %s (%d bytes): only fresh commands are taken",
                       log_escape(msg->topic ? msg->topic : "").c_str(), msg->payloadlen);
        return;
    }
    if (static_cast<int64_t>(monotonic_seconds()) <= static_cast<int64_t>(gStart) + 4) {
        my_zlog_warn("正在处理过期消息");
        return;
    }
    if (!msg->payload || msg->payloadlen <= 0)
        return;
    if (msg->payloadlen > kCommandMaxBytes) {
        my_zlog_warn("Dropped a message of %d bytes: a command has at most %d", msg->payloadlen, kCommandMaxBytes);
        return;
    }
    const size_t length = static_cast<size_t>(msg->payloadlen);
    const char* payload = static_cast<const char*>(msg->payload);

    // Parsed where it lies, into the arena (before root, so it outlives the tree). The
    // error position comes back through parse_end: cJSON's own error pointer is one
    // global shared with every other parser in the process.
    JsonArena arena;
    const char* parse_end = nullptr;
    // The text ends at the first NUL, as it did in a NUL-terminated copy: cJSON would skip
    // a NUL inside the length as white space and take what follows it.
    const void* nul = std::memchr(payload, '\0', length);
    const size_t text_length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - payload) : length;
    JsonPtr root(arena.parse(payload, text_length, &parse_end));
    if (!root) {
        log_parse_error(payload, text_length, length, parse_end);
        return;
    }
    if (const cJSON* device_id = cJSON_GetObjectItem(root.get(), "device_id")) {
        device_mqttchange_name(device_id);
        my_zlog_debug("接收到设备号更改");
        return;
    }
    // The command's debug lines go out after its output, in one write; so do the
    // output's trace lines, before them.
    LogHold hold;
    platform::TraceBatch trace_batch;
    if (download_message(root.get()) == 0)
        my_zlog_debug("接收到dowwnload下载");
    if (int code = device_message(root.get()); code != 0)
        my_zlog_debug("没有接收到控制信息，代码编号：%d", code);
}

int device_message(const cJSON* root)
{
    const cJSON* head = cJSON_GetObjectItem(root, "head");
    const cJSON* message_type = cJSON_GetObjectItem(head, "message_type");
    if (!cJSON_IsObject(head) || !cJSON_IsNumber(message_type))
        return 3;
    const cJSON* body = cJSON_GetObjectItem(root, "body");
    if (!cJSON_IsObject(body))
        return 1;
    const cJSON* pwm_ctrl = cJSON_GetObjectItem(body, "pwm_ctrl");
    const cJSON* pin_setctrl = cJSON_GetObjectItem(body, "pin_setctrl");
    if (!pwm_ctrl || !pin_setctrl)
        return 2;

    gmessage_type = message_type->valueint;
    my_zlog_debug("message_type: %d", gmessage_type);
    switch (gmessage_type) {
    case protocol::kReboot:
        control::stop_for_good();  // a machine going down must not be left driving
        my_log_flush();  // the reboot may end the process before the handler returns
        platform::run_shell("sudo reboot");
        my_zlog_debug("重启成功");
        break;
    case protocol::kRefresh:
        refresh_cam();
        my_zlog_debug("刷新成功");
        break;
    case protocol::kDrive:
        message_3(body, pwm_ctrl);
        my_zlog_debug("进入pwm控制");
        break;
    case protocol::kPin:
        message_4(body, pin_setctrl);
        my_zlog_debug("进入引脚控制");
        break;
    default: break;
    }
    return 0;
}

void message_3(const cJSON*, const cJSON* pwm_ctrl)
{
    modeTemp = low_byte(number_of(pwm_ctrl, "mode"));
    typeTemp = low_byte(number_of(pwm_ctrl, "type"));
    valTemp = low_byte(number_of(pwm_ctrl, "val"));
    gvalt[0] = typeTemp;
    gvalt[1] = modeTemp;
    gvalt[2] = valTemp;
    my_zlog_debug("typeTemp:%d", gvalt[0]);
    my_zlog_debug("modeTemp:%d", gvalt[1]);
    my_zlog_debug("valTemp:%d", gvalt[2]);
    // The watchdog's reset and the drive, under the control unit's lock.
    control::command(gvalt);
}

void message_4(const cJSON*, const cJSON* pin_setctrl)
{
    pinTemp = low_byte(number_of(pin_setctrl, "pin"));
    valTemp = low_byte(number_of(pin_setctrl, "val"));
    if (valTemp != 0)
        valTemp = 1;

    gvalt[0] = 0;
    gvalt[1] = pinTemp;
    gvalt[2] = valTemp;
    my_zlog_debug("pinTemp:%d", gvalt[1]);
    my_zlog_debug("valTemp:%d", gvalt[2]);
    // The watchdog's reset, the pin and the model's pin hook, under the control unit's lock.
    control::pin(gvalt[1], gvalt[2]);
}

int download_message(const cJSON* root)
{
    const cJSON* down = cJSON_GetObjectItem(root, "down");
    if (!cJSON_IsObject(down))
        return -1;
    const cJSON* site = cJSON_GetObjectItem(down, "site");
    if (cJSON_IsObject(site)) {
        const char* name = text_of(site, "name");
        const char* url = text_of(site, "url");
        if (name && url) {
            my_zlog_debug("Site Name: %s", log_escape(name).c_str());
            my_zlog_debug("Site URL: %s", log_escape(url).c_str());
        }
    }
    const cJSON* type = cJSON_GetObjectItem(down, "type");
    if (!cJSON_IsObject(type))
        return 0;
    const char* suf = text_of(type, "suf");
    const char* sername = text_of(type, "sername");
    if (suf && sername) {
        my_zlog_debug("Type Suf: %s", log_escape(suf).c_str());
        my_zlog_debug("Type Sername: %s", log_escape(sername).c_str());
    }
    return 0;
}

int device_mqttchange_name(const cJSON* device_id)
{
    const char* id = text_of(device_id, "id");
    const char* date = text_of(device_id, "date");
    if (!cJSON_IsObject(device_id) || !id || !date) {
        // Without both texts there is no backup name or no new ID: nothing is touched.
        my_zlog_warn("设备号更改缺少字符串 id 或 date，未执行");
        return 0;
    }
    device_changename_back(date, id);
    my_zlog_debug("设备ID: %s", log_escape(id).c_str());
    my_zlog_debug("日期: %s", log_escape(date).c_str());
    return 0;
}
