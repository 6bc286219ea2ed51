/*
 * Turns words and key presses into JSON command messages for the daemon, and reads messages and
 * telemetry back into fields and text. A command line passes through read_command_line to
 * parse_args, whose words after "send" go on to send_message with the model found from the device
 * ID. Held keys take another path: Holds keeps one timer per drive axis and per pin, and the
 * regular call of tick turns those timers into repeated commands and final stops. Model-dependent
 * answers come from the ModelProfile records, reached through the model list or by code. Nothing
 * here opens a connection: callers get strings to send or print, and bad input comes back as an
 * empty result with the reason in an error string.
 */
#include "console.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <cjson/cJSON.h>
#include <getopt.h>

#include "actuation/gpio_common.h"
#include "actuation/models.h"
#include "common/json.h"
#include "common/shared_state.h"
#include "identity/id_line.h"

namespace console {

namespace {

using Json = JsonPtr;

// Every model as the daemon's record has it.
const std::vector<Model>& models()
{
    // Built on the first call and kept for the life of the program. Each entry's profile points at
    // the record that all_models() handed out, so those records must stay where they are.
    static const std::vector<Model> all = [] {
        std::vector<Model> out;
        for (const ModelProfile& p : all_models()) {
            Model m;
            m.key = p.key;
            m.code = p.code;
            m.name = p.name;
            m.outputs.assign(p.outputs.pins().begin(), p.outputs.pins().end());
            m.soft_pwm.assign(p.soft_pwm.pins().begin(), p.soft_pwm.pins().end());
            m.profile = &p;
            out.push_back(std::move(m));
        }
        return out;
    }();
    return all;
}

// Takes the whole text or nothing: "12x" fails because the conversion stops at the x, a value too
// big for long fails through ec, and a leading blank or plus sign is refused. out is written only
// on success.
bool parse_number(const std::string& text, long lo, long hi, long& out)
{
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-'))
        return false;
    long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Joins plain outputs and then software-PWM pins with commas, for the error text that lists a
// model's pins.
std::string pins_text(const Model& m)
{
    std::string s;
    for (int p : m.outputs)
        s += (s.empty() ? "" : ", ") + std::to_string(p);
    for (int p : m.soft_pwm)
        s += (s.empty() ? "" : ", ") + std::to_string(p);
    return s;
}

}  // namespace

std::string usage_text()
{
    return "usage: rcnode-console [--id ID] [--trace FILE] [--dashboard URL]\n"
           "       rcnode-console [--id ID] send drive forward|reverse|left|right VAL\n"
           "       rcnode-console [--id ID] send pin PIN on|off\n"
           "       rcnode-console [--id ID] send refresh | send reboot\n"
           "       rcnode-console [--id ID] send rename NEWID YYYYMMDDhhmm\n"
           "       rcnode-console [--id ID] send raw JSON\n"
           "       rcnode-console [--id ID] watch [--count N] [--json]\n"
           "       rcnode-console [--id ID] web [--listen HOST:PORT] [--token TOKEN] [--trace FILE]\n"
           "Broker from RCNODE_MQTT_HOST, _PORT, _USER, _PASSWORD, _CAFILE; without --id the ID file\n"
           "under RCNODE_ROOT names the machine.\n";
}

Model model_for_id(std::string_view id)
{
    // The min keeps the start position inside the ID, since substr throws when it lies past the
    // end. "ab0101xyz" gives the key "0101"; a one-letter ID gives an empty key.
    std::string key(id.substr(std::min<size_t>(id.size(), 2), 4));
    for (const Model& m : models()) {
        if (m.key == key)
            return m;
    }
    // The key is kept in the name so that messages can show what was looked up; code stays 0,
    // which send_message reads as "pins cannot be checked".
    Model unknown;
    unknown.key = key;
    unknown.name = "unknown model " + key;
    return unknown;
}

bool id_usable(std::string_view id) { return device_id_topic_safe(id); }

std::string topic_id_from_line(std::string_view line) { return parse_id_line(line).topic_id; }

bool read_command_line(const std::vector<std::string>& args, const std::vector<LongOption>& options,
                       const std::function<bool(const std::string& name, const std::string& value)>& on_option,
                       const std::function<bool(const std::string& word)>& on_word,
                       const std::function<bool()>& verbatim, std::string& error)
{
    // getopt_long sees what is not "--..." behind a 'w', so that it stays a word ("-5"),
    // and "--" alone as an unknown option; the original is taken by position.
    std::vector<std::string> shown{"rcnode-console"};
    // "--id" is passed on unchanged while "-5" becomes "w-5". Because of the program name in
    // front, shown[n] belongs to args[n - 1]; the position arithmetic below relies on that.
    for (const std::string& a : args)
        shown.push_back(a.rfind("--", 0) == 0 ? a : "w" + a);
    std::vector<char*> argv;
    // argv points into the strings of shown, so shown must not grow or change from here on.
    for (std::string& a : shown)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    constexpr int kFirstVal = 256;  // above 1, which getopt_long returns for a word
    std::vector<option> longs;
    for (const LongOption& o : options)  // val: kFirstVal + its place, as optopt says it when a value is missing
        longs.push_back({o.name, o.takes_value ? required_argument : no_argument, nullptr,
                         kFirstVal + static_cast<int>(longs.size())});
    // getopt_long finds the end of the table by this all-zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});
    const int argc = static_cast<int>(shown.size());
    // Keeps getopt_long from printing its own messages; the reason travels in error instead.
    opterr = 0;
    optind = 0;  // a full restart: a command line may be read more than once
    for (;;) {
        // No short options and no clusters: each call reads the word at optind.
        const size_t at = static_cast<size_t>(std::max(optind, 1));
        // verbatim() is asked anew before each word, because its answer can depend on the words
        // already delivered. A word taken this way never reaches getopt_long, so optind has to be
        // moved past it by hand.
        if (at < shown.size() && verbatim()) {
            optind = static_cast<int>(at) + 1;
            if (!on_word(args[at - 1]))
                return false;
            continue;
        }
        if (at < shown.size() && args[at - 1] == "--") {
            error = "unknown option --";
            return false;
        }
        int index = -1;
        optopt = 0;
        // The leading '-' makes getopt_long return plain words in order as code 1 instead of
        // moving them to the end; the ':' asks for a separate code when a value is missing.
        const int c = getopt_long(argc, argv.data(), "-:", longs.data(), &index);
        if (c == -1)
            return true;
        const std::string& word = args[at - 1];
        // optopt carries the option's val here, and since vals start at kFirstVal the table place
        // follows: 258 means entry 2. An unknown name leaves optopt below that. "--json=x" on a
        // flag also lands here, and the whole-name comparison below then turns it away.
        const bool missing = c == ':' || (c == '?' && optopt >= kFirstVal);
        if (missing)
            index = optopt - kFirstVal;
        if (c == 1) {
            if (!on_word(word))
                return false;
            continue;
        }
        // Only whole names: getopt_long would also take "--tr" and "--trace=F".
        if ((c == '?' && !missing) || index < 0 || word != std::string("--") + longs[static_cast<size_t>(index)].name) {
            error = "unknown option " + printable(word, 40);
            return false;
        }
        const bool takes_value = longs[static_cast<size_t>(index)].has_arg == required_argument;
        // Read from args and not from optarg, which would show the added 'w': for "--count -5" the
        // option is args[at - 1] and its value args[at], still "-5".
        const std::string value = takes_value && !missing ? args[at] : "";
        // An empty value on the command line is treated like one that is absent, so on_option can
        // take an empty string to mean a flag.
        if (takes_value && value.empty()) {
            error = word + " needs a value";
            return false;
        }
        if (!on_option(word, value))
            return false;
    }
}

// id keeps its old content when the value is refused.
bool id_option(const std::string& value, std::string& id, std::string& error)
{
    if (!id_usable(value)) {
        error =
            "--id " + printable(value, 40) + ": not a device ID (1 to 14 characters, no + # / or control characters)";
        return false;
    }
    id = value;
    return true;
}

std::optional<Invocation> parse_args(const std::vector<std::string>& args, std::string& error)
{
    Invocation inv;
    std::vector<std::string> words;
    bool has_count = false;
    bool help = false;
    auto on_option = [&](const std::string& a, const std::string& value) {
        if (a == "--help") {
            // Returning false ends the reading at once, so whatever follows --help is not checked.
            // The help flag lets the caller tell this stop from an error; a mistake before --help
            // is still reported as one.
            help = true;
            return false;
        } else if (a == "--id") {
            if (!id_option(value, inv.id, error))
                return false;
        } else if (a == "--trace") {
            inv.trace = value;
        } else if (a == "--dashboard") {
            inv.dashboard = value;
        } else if (a == "--count") {
            long v = 0;
            if (!parse_number(value, 1, 1000000, v)) {
                error = "--count " + printable(value, 40) + ": not a number from 1 to 1000000";
                return false;
            }
            inv.count = static_cast<int>(v);
            has_count = true;
        } else if (a == "--json") {
            inv.json = true;
        }
        return true;
    };
    auto on_word = [&](const std::string& w) {
        words.push_back(w);
        return true;
    };
    // The JSON of "send raw" is taken as it is.
    auto raw_json = [&] { return words.size() == 2 && words[0] == "send" && words[1] == "raw"; };
    const std::vector<LongOption> options{
        {"help", false}, {"id", true}, {"trace", true}, {"dashboard", true}, {"count", true}, {"json", false}};
    if (!read_command_line(args, options, on_option, on_word, raw_json, error)) {
        if (!help)
            return std::nullopt;
        inv.mode = Mode::Help;
        return inv;
    }
    if (words.empty()) {
        inv.mode = Mode::Interactive;
    } else if (words[0] == "send") {
        if (words.size() < 2) {
            error = "send needs a command: drive, pin, refresh, reboot, rename or raw";
            return std::nullopt;
        }
        inv.mode = Mode::Send;
        // Drops "send" itself, so send_message finds the verb at index 0.
        inv.send.assign(words.begin() + 1, words.end());
    } else if (words[0] == "watch") {
        if (words.size() > 1) {
            error = "watch takes no argument: " + printable(words[1], 40);
            return std::nullopt;
        }
        inv.mode = Mode::Watch;
    } else {
        error = "unknown command " + printable(words[0], 40);
        return std::nullopt;
    }
    // Checked after the whole line is read, because options may stand before or after the command
    // word. has_count is separate from inv.count so that the default 0 can keep meaning "no
    // limit".
    if (inv.mode != Mode::Watch && (has_count || inv.json)) {
        error = "--count and --json belong to watch";
        return std::nullopt;
    }
    if (inv.mode != Mode::Interactive && (!inv.trace.empty() || !inv.dashboard.empty())) {
        error = std::string(inv.trace.empty() ? "--dashboard" : "--trace") + " belongs to the interactive console";
        return std::nullopt;
    }
    return inv;
}

// An unknown model code, or one whose record does not swap its turns, gets the arrow back
// unchanged. Forward and reverse are never swapped.
int arrow_mode(uint16_t model_code, int arrow)
{
    const ModelProfile* p = model_by_code(model_code);
    if (p && p->turn_swapped && (arrow == kLeft || arrow == kRight))
        return arrow == kLeft ? kRight : kLeft;
    return arrow;
}

ValRange val_range(uint16_t model_code, int mode)
{
    const ModelProfile* p = model_by_code(model_code);
    // Both the record and its range function may be absent; either case gives the default range.
    return p && p->val_range ? p->val_range(mode) : ValRange{};
}

ValRange magnitude_range(uint16_t model_code)
{
    // Starts inside out, so the first usable range replaces both ends. Ranges 50-200 and 45-120
    // combine to 45-200; if no mode has a usable range, lo stays above hi and 0-255 is returned.
    ValRange all{256, -1};
    for (int mode = kForward; mode <= kRight; ++mode) {
        const ValRange r = val_range(model_code, mode);
        if (r.lo <= r.hi) {
            all.lo = std::min(all.lo, r.lo);
            all.hi = std::max(all.hi, r.hi);
        }
    }
    return all.lo <= all.hi ? all : ValRange{0, 255};
}

int val_for(uint16_t model_code, int mode, int magnitude)
{
    const ValRange r = val_range(model_code, mode);
    // std::clamp requires lo <= hi, so an empty range has to be caught first; the magnitude then
    // passes through. With a range of 45-120, a magnitude of 180 becomes 120 and 30 becomes 45.
    return r.lo <= r.hi ? std::clamp(magnitude, r.lo, r.hi) : magnitude;
}

std::string magnitude_text(uint16_t model_code, int magnitude)
{
    const ModelProfile* p = model_by_code(model_code);
    const char* names[2] = {p ? p->drive_keys : "drive", p ? p->turn_keys : "steering"};
    std::string out;
    for (int pair = 0; pair < 2; ++pair) {
        const int mode = pair == 0 ? kForward : kLeft;
        // Relies on the numbering of DriveMode: forward and reverse, like left and right, are
        // neighbours, so mode + 1 is the other key of the pair. The second range is printed only
        // when it differs from the first.
        const ValRange a = val_range(model_code, mode), b = val_range(model_code, mode + 1);
        if (a.lo > a.hi)
            continue;
        auto span = [](ValRange r) { return std::to_string(r.lo) + "-" + std::to_string(r.hi); };
        out += (out.empty() ? "" : "  ") + std::string(names[pair]) + " " +
               std::to_string(val_for(model_code, mode, magnitude)) + " (" + span(a) +
               (a.lo == b.lo && a.hi == b.hi ? "" : ", " + span(b)) + ")";
    }
    return out.empty() ? "no drive on this model" : out;
}

std::vector<std::string> raw_warnings(std::string_view json)
{
    std::vector<std::string> out;
    // Text that does not parse leaves root null. The cJSON lookups and type tests accept null, so
    // the steps below need no checks of their own, and such text ends at the warning about "head".
    Json root(cJSON_ParseWithLength(json.data(), json.size()));
    // Looked up as the daemon does: in any letter case.
    auto member = [](const cJSON* o, const char* name) { return cJSON_GetObjectItem(o, name); };
    if (const cJSON* d = member(root.get(), "device_id")) {
        if (!cJSON_IsObject(d) || !cJSON_IsString(member(d, "id")) || !cJSON_IsString(member(d, "date")))
            out.push_back("\"device_id\" needs the strings \"id\" and \"date\": the daemon changes no ID without them");
        return out;  // nothing else of the message is looked at
    }
    const cJSON* head = member(root.get(), "head");
    const cJSON* type = member(head, "message_type");
    const cJSON* body = member(root.get(), "body");
    if (!cJSON_IsObject(head) || !cJSON_IsNumber(type)) {
        out.push_back("no \"head\" with a number \"message_type\": the daemon takes no command from it");
        return out;
    }
    if (!cJSON_IsObject(body)) {
        out.push_back("no \"body\" object: the daemon ignores the command");
        return out;
    }
    for (const char* part : {"pwm_ctrl", "pin_setctrl"}) {
        if (!member(body, part))
            out.push_back(std::string("\"body\" lacks \"") + part +
                          "\" (every command needs both pwm_ctrl and pin_setctrl): the daemon ignores it");
    }
    // Stops before the number checks, which would otherwise report every field of a missing block
    // as well.
    if (!out.empty())
        return out;
    // valueint is the number cut to an integer, so 3.7 is judged as type 3.
    const int t = type->valueint;
    auto need_numbers = [&](const char* part, std::initializer_list<const char*> names) {
        for (const char* n : names) {
            if (!cJSON_IsNumber(member(member(body, part), n)))
                out.push_back(std::string("\"") + part + "\" lacks the number \"" + n + "\": read as 0");
        }
    };
    if (t == 3)
        need_numbers("pwm_ctrl", {"mode", "val"});
    else if (t == 4)
        need_numbers("pin_setctrl", {"pin", "val"});
    else if (t != 1 && t != 2)
        out.push_back("message_type " + std::to_string(t) + " is none of 1 to 4: the daemon does nothing with it");
    return out;
}

std::string drive_message(int mode, int val) { return protocol::drive_command(mode, val); }

// mode and val are written only once type, mode and val have all proved to be numbers and the type
// is a drive command; otherwise the caller's values stay.
bool drive_fields(std::string_view payload, int& mode, int& val)
{
    Json root(cJSON_ParseWithLength(payload.data(), payload.size()));
    const cJSON* type = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "head"), "message_type");
    const cJSON* ctrl = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "body"), "pwm_ctrl");
    const cJSON* m = cJSON_GetObjectItem(ctrl, "mode");
    const cJSON* v = cJSON_GetObjectItem(ctrl, "val");
    if (!cJSON_IsNumber(type) || type->valueint != protocol::kDrive || !cJSON_IsNumber(m) || !cJSON_IsNumber(v))
        return false;
    mode = m->valueint;
    val = v->valueint;
    return true;
}

std::string pin_message(int pin, bool on) { return protocol::pin_command(pin, on ? 1 : 0); }

std::string type_message(int message_type) { return protocol::command(message_type); }

std::string rename_message(std::string_view id, std::string_view date) { return protocol::rename_command(id, date); }

bool date_usable(std::string_view date)
{
    // The digit test comes first because strptime by itself accepts blanks before a number and
    // fields with fewer digits.
    if (date.size() != 12 || !std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::tm tm{};
    std::string text(date);
    const char* end = strptime(text.c_str(), "%Y%m%d%H%M", &tm);
    if (!end || *end)
        return false;
    // strptime takes 20250231 as a day; a round trip through mktime does not.
    std::tm check = tm;
    check.tm_isdst = 0;
    // timegm moves impossible days forward: 31 February 2025 becomes 3 March, so day and month no
    // longer match. It counts in UTC, so an hour that local daylight saving skips still passes.
    timegm(&check);
    return check.tm_mday == tm.tm_mday && check.tm_mon == tm.tm_mon && check.tm_hour == tm.tm_hour;
}

std::string date_now()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // Twelve digits and the closing zero fit for years of four digits.
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M", &tm);
    return buf;
}

std::optional<std::string> send_message(const std::vector<std::string>& w, const Model& model, std::string& error)
{
    // The count n includes the verb. The lambda reads w[0], so it may be called only after a verb
    // has matched.
    auto arity = [&](size_t n, const char* form) {
        if (w.size() == n)
            return true;
        error = std::string("send ") + w[0] + ": expected \"" + form + "\"";
        return false;
    };
    // Both branches yield a temporary string, which the reference keeps alive to the end of the
    // function. An empty list gives an empty verb, which matches no command and ends in the error
    // at the bottom.
    const std::string& verb = w.empty() ? std::string() : w[0];
    if (verb == "drive") {
        if (!arity(3, "send drive forward|reverse|left|right VAL"))
            return std::nullopt;
        static constexpr struct {
            const char* word;
            int mode;
        } kDirections[] = {{"forward", kForward}, {"reverse", kReverse}, {"left", kLeft}, {"right", kRight}};
        // 0 can stand for "no match" because the drive modes start at 1.
        int mode = 0;
        for (const auto& d : kDirections) {
            if (w[1] == d.word)
                mode = d.mode;
        }
        if (!mode) {
            error = "send drive: " + printable(w[1], 40) + " is not forward, reverse, left or right";
            return std::nullopt;
        }
        long val = 0;
        // Only the limits 0 to 255 apply here; unlike a held key, the value is not brought into
        // the model's own range.
        if (!parse_number(w[2], 0, 255, val)) {
            error = "send drive: VAL " + printable(w[2], 40) + " is not a number from 0 to 255";
            return std::nullopt;
        }
        return drive_message(mode, static_cast<int>(val));
    }
    if (verb == "pin") {
        if (!arity(3, "send pin PIN on|off"))
            return std::nullopt;
        long pin = 0;
        if (!parse_number(w[1], 0, 255, pin)) {
            error = "send pin: PIN " + printable(w[1], 40) + " is not a number from 0 to 255";
            return std::nullopt;
        }
        // With an unknown model there is no list to check against, so any pin from 0 to 255 is let
        // through.
        if (model.code) {
            auto has = [&](const std::vector<int>& v) { return std::find(v.begin(), v.end(), pin) != v.end(); };
            if (!has(model.outputs) && !has(model.soft_pwm)) {
                error = "send pin: pin " + w[1] + " is not an output of the " + model.name +
                        " (its pins: " + pins_text(model) + ")";
                return std::nullopt;
            }
        }
        if (w[2] != "on" && w[2] != "off") {
            error = "send pin: " + printable(w[2], 40) + " is not on or off";
            return std::nullopt;
        }
        return pin_message(static_cast<int>(pin), w[2] == "on");
    }
    if (verb == "refresh" || verb == "reboot") {
        if (!arity(1, verb == "refresh" ? "send refresh" : "send reboot"))
            return std::nullopt;
        return type_message(verb == "reboot" ? protocol::kReboot : protocol::kRefresh);
    }
    if (verb == "rename") {
        if (!arity(3, "send rename NEWID YYYYMMDDhhmm"))
            return std::nullopt;
        if (!id_usable(w[1])) {
            error = "send rename: " + printable(w[1], 40) +
                    " is not a device ID (1 to 14 characters, no + # / or control characters)";
            return std::nullopt;
        }
        if (!date_usable(w[2])) {
            error = "send rename: " + printable(w[2], 40) + " is not a date YYYYMMDDhhmm";
            return std::nullopt;
        }
        return rename_message(w[1], w[2]);
    }
    if (verb == "raw") {
        if (!arity(2, "send raw JSON"))
            return std::nullopt;
        Json j(cJSON_Parse(w[1].c_str()));
        if (!j || !cJSON_IsObject(j.get())) {
            error = "send raw: not a JSON object: " + printable(w[1], 60);
            return std::nullopt;
        }
        // Parsing was only a test: the text goes out as typed, with its spacing, key order and
        // duplicate keys.
        return w[1];
    }
    error = "send: unknown command " + printable(verb, 40) + " (drive, pin, refresh, reboot, rename or raw)";
    return std::nullopt;
}

std::string printable(std::string_view text, size_t max)
{
    std::string out;
    // The unsigned type matters: bytes from 0x80 up would be negative in a signed char and turn
    // into '?', which would destroy UTF-8 text such as a degree sign.
    for (unsigned char c : text.substr(0, max))
        out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    // The dots are added to the max bytes kept, so a long text cut at 40 comes out 43 bytes long.
    if (text.size() > max)
        out += "...";
    return out;
}

std::optional<Report> parse_report(std::string_view payload)
{
    Json root(cJSON_ParseWithLength(payload.data(), payload.size()));
    const cJSON* body = cJSON_GetObjectItemCaseSensitive(root.get(), "body");
    if (!cJSON_IsObject(body))
        return std::nullopt;
    // A field that is missing or not a string becomes empty and the report still counts; only a
    // missing "body" object rejects it. Trailing line ends go before printable, which would show
    // them as '?'.
    auto text = [&](const char* name) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(body, name);
        std::string s = cJSON_IsString(v) ? v->valuestring : "";
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
            s.pop_back();
        return printable(s, 64);
    };
    // The values are assigned by position, so their order must follow the declaration of Report.
    Report r{text("ip"), text("V:"), text("I:"), text("Tem:"), text("version")};
    return r;
}

std::string report_line(const Report& r)
{
    auto or_dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    return "V " + or_dash(r.voltage) + "  I " + or_dash(r.current) + "  Tem " + or_dash(r.temperature) + "  ip " +
           or_dash(r.ip) + "  version " + or_dash(r.version);
}

// Held keys.

void Holds::press(Hold& h, int mode, double now)
{
    // A repeat only moves the end later. Pressed at 0 the key is held until 0.7: a repeat at 0.1
    // would end at 0.35 and changes nothing, while one at 0.66 extends the hold to 0.91. last_sent
    // is left alone, so the sending beat goes on.
    if (h.mode == mode && now < h.until) {
        h.until = std::max(h.until, now + kRepeatHoldS);
        return;
    }
    // A new key, another mode on the same axis or a press after the end starts afresh. last_sent
    // of -1 makes the next tick send at once.
    h = Hold{mode, now + kFirstHoldS, -1};
}

void Holds::press_drive(int mode, double now)
{
    // Each axis has one hold, so reverse replaces forward without a stop in between, while
    // throttle and steering can be held together.
    press(mode == kForward || mode == kReverse ? throttle_ : steer_, mode, now);
}

void Holds::press_pin(int pin, double now)
{
    for (auto& [p, h] : pins_) {
        if (p == pin) {
            press(h, 1, now);
            return;
        }
    }
    pins_.emplace_back(pin, Hold{});
    // The new entry has mode 0, which never equals 1, so press starts a first hold with the long
    // delay.
    press(pins_.back().second, 1, now);
}

// What puts an axis at rest without waiting for the watchdog, as the model's record says.
std::vector<std::string> Holds::release_throttle() const
{
    const ModelProfile* p = model_by_code(code_);
    // Without a rest mode in the record nothing is sent, and the end of the hold shows only in the
    // commands ceasing.
    return p && p->drive_rest_mode ? std::vector<std::string>{drive_message(p->drive_rest_mode, 0)}
                                   : std::vector<std::string>{};
}

std::vector<std::string> Holds::release_steer() const
{
    const ModelProfile* p = model_by_code(code_);
    return p && p->turn_rest_mode ? std::vector<std::string>{drive_message(p->turn_rest_mode, 0)}
                                  : std::vector<std::string>{};
}

// The rest messages of both axes go out whether or not a key is held; pins are switched off only
// if held. When both axes share a rest mode the two messages are equal and one is dropped.
std::vector<std::string> Holds::stop_all()
{
    std::vector<std::string> out = release_steer();
    for (std::string& m : release_throttle()) {
        if (std::find(out.begin(), out.end(), m) == out.end())
            out.push_back(std::move(m));
    }
    for (auto& [pin, h] : pins_)
        out.push_back(pin_message(pin, false));
    pins_.clear();
    throttle_ = steer_ = Hold{};
    return out;
}

std::vector<std::string> Holds::tick(double now, int magnitude)
{
    std::vector<std::string> out;
    auto due = [&](Hold& h) {
        // The 2 ms of slack accept a tick that comes slightly early. After a send at 1.000, a tick
        // at 1.099 sends and is booked as 1.100, so the early ticks do not add up; a tick at 1.250
        // is past two periods and is booked as 1.250.
        if (h.last_sent >= 0 && now < h.last_sent + kPeriodS - 0.002)
            return false;
        // Keep the 10 Hz beat; after a stall start it again from now.
        h.last_sent = (h.last_sent >= 0 && now < h.last_sent + 2 * kPeriodS) ? h.last_sent + kPeriodS : now;
        return true;
    };
    // Steering first: the boat's turn latch must be set before its throttle command.
    for (Hold* h : {&steer_, &throttle_}) {
        if (!h->mode)
            continue;
        // Clearing the hold sets its mode to 0, so the stop is sent once and later ticks skip the
        // axis.
        if (now >= h->until) {
            *h = Hold{};
            for (std::string& m : h == &steer_ ? release_steer() : release_throttle())
                out.push_back(std::move(m));
        } else if (due(*h)) {
            // The magnitude is applied at each send, so a change made while a key is held takes
            // effect with the next command.
            out.push_back(drive_message(h->mode, val_for(code_, h->mode, magnitude)));
        }
    }
    for (auto it = pins_.begin(); it != pins_.end();) {
        if (now >= it->second.until) {
            out.push_back(pin_message(it->first, false));
            // erase returns the following entry, so the loop must not advance again. With the
            // entry gone, its off message cannot be repeated.
            it = pins_.erase(it);
            continue;
        }
        if (due(it->second))
            out.push_back(pin_message(it->first, true));
        ++it;
    }
    return out;
}

}  // namespace console
