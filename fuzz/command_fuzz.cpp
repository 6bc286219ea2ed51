// The command path: the first byte picks the model (0 none, then the model indexes),
// the rest is MQTT payloads (split at RS bytes), each of exactly its length, through
// on_message on the sim board. After every message: no hardware-PWM value outside the
// range the model set up, no write to a pin outside its profile, no ID change without
// both strings, and the watchdog counter reset by a drive or pin command and by nothing
// else.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include "actuation/gpio_pwm_tank0202.h"
#include "actuation/models.h"
#include "common/delay.h"
#include "fuzz_root.h"
#include "identity/device_change.h"
#include "mqtt/mqtt.h"
#include "platform/gpio.h"
#include "platform/sim.h"
#include "support/control_api.h"

namespace {

constexpr const char* kIdLine = "RC010100000001\n";
// Between two messages of one input.
constexpr uint8_t kMessageSeparator = 0x1e;

// What the model's set-up made of the board: its outputs, its hardware PWM pins with
// their range, its soft-PWM pins with theirs.
struct Profile {
    std::set<int> outputs;
    std::map<int, int> pwm_range;
    std::map<int, int> soft_range;
};

Profile profile_of(const std::vector<sim::OutputCall>& setup)
{
    Profile p;
    for (const sim::OutputCall& c : setup) {
        const std::string op = c.op;
        if (op == "pinMode" && c.value == kPinOutput)
            p.outputs.insert(c.pin);
        else if (op == "pinMode")
            p.outputs.erase(c.pin);
        else if (op == "pwmSetRange")
            p.pwm_range[c.pin] = c.value;
        else if (op == "softPwmCreate") {
            p.soft_range[c.pin] = c.value;
            p.outputs.insert(c.pin);
        }
    }
    return p;
}

std::string call_text(const sim::OutputCall& c)
{
    return std::string(c.op) + "(" + std::to_string(c.pin) + ", " + std::to_string(c.value) + ")";
}

void check_outputs(const Profile& p, const std::vector<sim::OutputCall>& calls, int model)
{
    const std::string where = " on model index " + std::to_string(model);
    for (const sim::OutputCall& c : calls) {
        const std::string op = c.op;
        if (op == "digitalWrite") {
            if (!p.outputs.count(c.pin) || p.soft_range.count(c.pin))
                violation(call_text(c) + ": not a plain output of the profile" + where);
            if (c.value != 0 && c.value != 1)
                violation(call_text(c) + ": level neither 0 nor 1" + where);
        } else if (op == "pwmWrite") {
            auto it = p.pwm_range.find(c.pin);
            if (it == p.pwm_range.end())
                violation(call_text(c) + ": not a PWM pin of the profile" + where);
            if (c.value < 0 || c.value > it->second)
                violation(call_text(c) + ": outside the range " + std::to_string(it->second) + where);
        } else if (op == "softPwmWrite") {
            auto it = p.soft_range.find(c.pin);
            if (it == p.soft_range.end())
                violation(call_text(c) + ": not a soft-PWM pin of the profile" + where);
            if (c.value < 0 || c.value > it->second)
                violation(call_text(c) + ": outside the range " + std::to_string(it->second) + where);
        } else {
            violation(call_text(c) + ": a command changed the pin set-up" + where);
        }
    }
}

struct TreeDelete {
    void operator()(cJSON* tree) const { cJSON_Delete(tree); }
};

// What the message asks for, read as the protocol defines it.
struct Asked {
    bool id_change = false;  // a device_id object with string id and date
    bool control = false;  // a drive or pin command that passes the checks
};

Asked asked_by(const uint8_t* payload, size_t length)
{
    Asked a;
    std::string text(reinterpret_cast<const char*>(payload), length);
    std::unique_ptr<cJSON, TreeDelete> root(cJSON_ParseWithOpts(text.c_str(), nullptr, false));
    if (!root)
        return a;
    if (const cJSON* id = cJSON_GetObjectItem(root.get(), "device_id")) {
        a.id_change = cJSON_IsObject(id) && cJSON_IsString(cJSON_GetObjectItem(id, "id")) &&
                      cJSON_IsString(cJSON_GetObjectItem(id, "date"));
        return a;
    }
    const cJSON* head = cJSON_GetObjectItem(root.get(), "head");
    const cJSON* type = cJSON_GetObjectItem(head, "message_type");
    const cJSON* body = cJSON_GetObjectItem(root.get(), "body");
    a.control = cJSON_IsObject(head) && cJSON_IsNumber(type) && (type->valueint == 3 || type->valueint == 4) &&
                cJSON_IsObject(body) && cJSON_GetObjectItem(body, "pwm_ctrl") &&
                cJSON_GetObjectItem(body, "pin_setctrl");
    return a;
}

std::vector<std::string> g_steps;

void note_step(const char* step) { g_steps.emplace_back(step); }

// The ID file as before every input, and no backups.
void restore_identity()
{
    const SimRoot& root = fuzz_root();
    root.write("Deviceld.txt", kIdLine);
    std::error_code ec;
    std::filesystem::remove_all(root.file("deviceback"), ec);
    std::filesystem::remove(root.file("Deviceld.txt.new"), ec);
}

// One message of exactly length bytes through the handler, checked.
void handle_one(const uint8_t* bytes, size_t length, const Profile& profile, int index)
{
    // The payload in a buffer of its exact length, as the library hands it over.
    std::unique_ptr<uint8_t[]> payload(new uint8_t[length ? length : 1]);
    std::memcpy(payload.get(), bytes, length);
    mosquitto_message message{};
    message.topic = const_cast<char*>("app2dev/RC010100000001");
    message.payload = length ? payload.get() : nullptr;
    message.payloadlen = static_cast<int>(length);

    g_steps.clear();
    device_change_step_hook = note_step;
    control_api::set_ticks(7);  // a stop has run; only a control command may take it back to 0
    on_message(nullptr, nullptr, &message);
    device_change_step_hook = nullptr;

    const std::vector<sim::OutputCall> calls = sim::take_outputs();
    check_outputs(profile, calls, index);
    const Asked asked = asked_by(payload.get(), length);
    if (!g_steps.empty()) {
        if (!asked.id_change)
            violation("the ID change reached step \"" + g_steps.front() +
                      "\" without a device_id object holding string id and date");
        restore_identity();
    }
    const int32_t count = control_api::ticks();
    if (count == 0 && !asked.control)
        violation("the watchdog counter was reset by a message that is no drive or pin command");
    // A control command the model does not take (a val no row drives, a pin its drive
    // writes) is refused: the counter stays, and nothing may have been written.
    if (count != 0 && asked.control && !calls.empty())
        violation("a refused drive or pin command wrote " + call_text(calls.front()) + ", the watchdog counter at " +
                  std::to_string(count));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_root();
    restore_identity();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    fresh_globals();
    const int index = data[0] % static_cast<int>(all_models().size() + 1);
    sim::record_outputs(true);
    if (const ModelProfile* model = model_by_index(index))
        model->setup();
    const Profile profile = profile_of(sim::take_outputs());

    // Messages one after the other, split at each RS byte (0x1e), with the watchdog's stop
    // between them as it would come after half a second of silence.
    const ModelProfile* model = model_by_index(index);
    const uint8_t* rest = data + 1;
    const uint8_t* const end = data + size;
    for (;;) {
        const uint8_t* stop = std::find(rest, end, kMessageSeparator);
        handle_one(rest, static_cast<size_t>(stop - rest), profile, index);
        if (model) {
            const std::unique_lock<std::mutex> lock = control_api::hold_lock();
            model->stop();
        }
        check_outputs(profile, sim::take_outputs(), index);
        if (stop == end)
            break;
        rest = stop + 1;
    }
    tank_shot_back_stop_task_end();  // the recoil task, if one was started, has run
    check_outputs(profile, sim::take_outputs(), index);
    return 0;
}
