// The command API: a page's command checked as the console's send checks it, then
// published to the machine.
#include "common/json.h"
#include "web_server.h"

namespace console {

std::optional<std::vector<std::string>> web_command_messages(std::string_view body, const Model& model,
                                                             std::string& error)
{
    JsonPtr root(cJSON_ParseWithLength(body.data(), body.size()));
    if (!root || !cJSON_IsObject(root.get())) {
        error = "not a JSON object: " + printable(body, 60);
        return std::nullopt;
    }
    const cJSON* first = root->child;
    if (!first || first->next) {
        error = "expected one member: drive, pin or stop";
        return std::nullopt;
    }
    // A number as the console's command line would spell it, so that send's checks apply.
    auto word = [](const cJSON* v) -> std::string {
        if (cJSON_IsNumber(v))
            return web::print(v);
        return cJSON_IsString(v) ? std::string(v->valuestring) : web::print(v);
    };
    const std::string name = first->string;
    std::vector<std::string> words;
    if (name == "drive" && cJSON_IsObject(first)) {
        const cJSON* dir = cJSON_GetObjectItemCaseSensitive(first, "direction");
        const cJSON* mag = cJSON_GetObjectItemCaseSensitive(first, "magnitude");
        if (!cJSON_IsString(dir) || !cJSON_IsNumber(mag)) {
            error = "drive: expected {\"direction\":\"forward|reverse|left|right\",\"magnitude\":VAL}";
            return std::nullopt;
        }
        words = {"drive", dir->valuestring, word(mag)};
    } else if (name == "pin" && cJSON_IsObject(first)) {
        const cJSON* pin = cJSON_GetObjectItemCaseSensitive(first, "pin");
        const cJSON* level = cJSON_GetObjectItemCaseSensitive(first, "level");
        if (!cJSON_IsNumber(pin) || !cJSON_IsNumber(level)) {
            error = "pin: expected {\"pin\":PIN,\"level\":0|1}";
            return std::nullopt;
        }
        std::string on = level->valuedouble == 1 ? "on" : level->valuedouble == 0 ? "off" : word(level);
        words = {"pin", word(pin), on};
    } else if (name == "stop" && cJSON_IsTrue(first)) {
        Holds holds(model.code);
        return holds.stop_all();
    } else {
        error = "unknown command " + printable(name, 40) + " (drive, pin or stop)";
        return std::nullopt;
    }
    std::optional<std::string> m = send_message(words, model, error);
    if (!m)
        return std::nullopt;
    return std::vector<std::string>{*m};
}

namespace web {

void Server::command(const Request& req, Response& res)
{
    if (!gate_.allowed(req, res))
        return;
    // A form on another site can post text/plain without asking; JSON it cannot.
    if (req.header("content-type").rfind("application/json", 0) != 0) {
        deny(res, 415, "a command is sent as application/json");
        return;
    }
    std::string error;
    std::optional<std::vector<std::string>> messages = web_command_messages(req.body, model_, error);
    if (!messages) {
        deny(res, 400, error);
        return;
    }
    JsonPtr o(cJSON_CreateObject());
    cJSON* sent = cJSON_AddArrayToObject(o.get(), "sent");
    for (const std::string& m : *messages) {
        if (!link_.publish(protocol::command_topic(id_), m, true, error)) {
            deny(res, 503, error);
            return;
        }
        cJSON_AddItemToArray(sent, cJSON_CreateString(m.c_str()));
    }
    if (!messages->empty())
        drove_.store(true);
    res.body = print(o.get());
}

}  // namespace web
}  // namespace console
