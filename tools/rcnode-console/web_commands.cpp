// The command API: a page's command checked as the console's send checks it, then
// published to the machine.
#include "actuation/models.h"
#include "common/json.h"
#include "web_server.h"

namespace console {

std::optional<std::vector<std::string>> web_command_messages(std::string_view body, const Model& model,
                                                             std::string& error)
{
    // The length is passed because a string_view need not end in a NUL.
    JsonPtr root(cJSON_ParseWithLength(body.data(), body.size()));
    if (!root || !cJSON_IsObject(root.get())) {
        error = "not a JSON object: " + printable(body, 60);
        return std::nullopt;
    }
    const cJSON* first = root->child;
    // Exactly one member: a body with both stop and drive is refused, so no order between the two
    // has to be chosen.
    if (!first || first->next) {
        error = "expected one member: drive, pin or stop";
        return std::nullopt;
    }
    // A number as the console's command line would spell it, so that send's checks apply.
    auto word = [](const cJSON* v) -> std::string {
        // The number is printed, not cast: 1.5 stays "1.5" for send_message() to judge, where a
        // cast would have made it 1.
        if (cJSON_IsNumber(v))
            return web::print(v);
        return cJSON_IsString(v) ? std::string(v->valuestring) : web::print(v);
    };
    const std::string name = first->string;
    std::vector<std::string> words;
    if (name == "drive" && cJSON_IsObject(first)) {
        const cJSON* dir = cJSON_GetObjectItemCaseSensitive(first, "direction");
        const cJSON* mag = cJSON_GetObjectItemCaseSensitive(first, "magnitude");
        // Types are strict: a magnitude of "100" in quotes is refused.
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
        // Only exactly 1 and 0 become on and off; a 2 goes on as "2" and is left to
        // send_message().
        std::string on = level->valuedouble == 1 ? "on" : level->valuedouble == 0 ? "off" : word(level);
        words = {"pin", word(pin), on};
    } else if (name == "stop" && cJSON_IsTrue(first)) {
        // A fresh Holds knows of no pressed key, only the model, so its stop messages depend on
        // nothing that was sent before. They skip send_message() and the checks below.
        Holds holds(model.code);
        return holds.stop_all();
    } else {
        error = "unknown command " + printable(name, 40) + " (drive, pin or stop)";
        return std::nullopt;
    }
    std::optional<std::string> m = send_message(words, model, error);
    if (!m)
        return std::nullopt;
    if (name == "drive") {
        const cJSON* dir = cJSON_GetObjectItemCaseSensitive(first, "direction");
        const cJSON* mag = cJSON_GetObjectItemCaseSensitive(first, "magnitude");
        // The page is told what moves; a val that moves nothing is not "sent".
        const char* names[] = {"", "forward", "reverse", "left", "right"};
        for (int mode = kForward; mode <= kRight; ++mode) {
            // A magnitude of 0 is let through without the range check: it lies below what moves
            // the outputs, but that is what it is for.
            if (std::string(dir->valuestring) != names[mode] || !cJSON_IsNumber(mag) || mag->valuedouble == 0)
                continue;
            if (!model.profile || !model.profile->drive) {
                error = "send drive: the " + model.name + " takes no drive command";
                return std::nullopt;
            }
            const ValRange r = val_range(model.code, mode);
            // The range belongs to the direction. With 100 to 255 for forward, a forward of 50 is
            // refused and the error names both limits.
            if (mag->valuedouble >= 0 && mag->valuedouble <= 255 && (mag->valuedouble < r.lo || mag->valuedouble > r.hi)) {
                error = "send drive: VAL " + word(mag) + " moves nothing on the " + model.name + " " + names[mode] +
                        " (it moves at " + std::to_string(r.lo) + " to " + std::to_string(r.hi) + ")";
                return std::nullopt;
            }
        }
    }
    return std::vector<std::string>{*m};
}

namespace web {

// The order matters: nothing is looked up before the gate has passed the request, and nothing is
// published before the message and the machine's state are checked. Refusals by the gate, the
// content type or the machine lookup are not counted as commands; later ones are.
void Server::command(const Request& req, Response& res)
{
    if (!gate_.allowed(req, res))
        return;
    // A form on another site can post text/plain without asking; JSON it cannot.
    if (req.header("content-type").rfind("application/json", 0) != 0) {
        deny(res, 415, "a command is sent as application/json");
        return;
    }
    // On null the request ends with whatever machine_for() put into res.
    Machine* machine = machine_for(req, res);
    if (!machine)
        return;
    std::string error;
    std::optional<std::vector<std::string>> messages = web_command_messages(req.body, machine->model, error);
    if (!messages) {
        count_command(false);
        deny(res, 400, error);
        return;
    }
    // Parsed again because the messages alone do not show whether this was a stop. The body has
    // passed the checks above, so a true stop is its only member.
    JsonPtr body(cJSON_ParseWithLength(req.body.data(), req.body.size()));
    const bool stop = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(body.get(), "stop"));
    // Nobody would act on it: say so rather than "sent". A stop goes all the same.
    const bool up = online(*machine);
    // up is read once, so this refusal and the note below cannot disagree.
    if (!up && !stop) {
        count_command(false);
        deny(res, 409, "machine offline — not sent");
        return;
    }
    JsonPtr o(cJSON_CreateObject());
    cJSON* sent = cJSON_AddArrayToObject(o.get(), "sent");
    for (const std::string& m : *messages) {
        // A failure ends the loop. Messages before it have gone out already, but the 503 answer
        // does not list them.
        if (!link_.publish(protocol::command_topic(machine->id), m, true, error)) {
            count_command(false);
            deny(res, 503, error);
            return;
        }
        cJSON_AddItemToArray(sent, cJSON_CreateString(m.c_str()));
    }
    if (!up)
        cJSON_AddStringToObject(o.get(), "note", "machine offline");
    // A stop for a model without release messages publishes nothing and leaves drove as it was.
    if (!messages->empty())
        machine->drove.store(true);
    // Counted once for the request, however many messages it took.
    count_command(true);
    res.body = print(o.get());
}

// The conditional yields the counter itself, not a copy, so ++ changes the chosen member.
void Server::count_command(bool sent) { ++(sent ? commands_sent_ : commands_refused_); }

}  // namespace web
}  // namespace console
