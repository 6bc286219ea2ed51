#include "screen_layout.h"

#include <cjson/cJSON.h>

#include "actuation/models.h"
#include "common/json.h"
#include "common/protocol.h"

namespace console {

namespace {

constexpr size_t kLabel = 11;  // "telemetry  ", the column the values start in

// The byte offset after the first n characters.
size_t byte_of_column(std::string_view text, size_t n)
{
    size_t cols = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (cols == n)
                return i;
            ++cols;
        }
    }
    return text.size();
}

std::string trim_right(std::string s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

const char* arrow_name(uint16_t code, int mode)
{
    static constexpr struct {
        int arrow;
        const char* name;
    } arrows[] = {{kForward, "up"}, {kReverse, "down"}, {kLeft, "left"}, {kRight, "right"}};
    for (const auto& a : arrows) {
        if (arrow_mode(code, a.arrow) == mode)
            return a.name;
    }
    return nullptr;
}

}  // namespace

size_t text_columns(std::string_view text)
{
    size_t n = 0;
    for (char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::vector<std::string> wrap_line(const std::string& line, size_t width, size_t indent)
{
    std::vector<std::string> out;
    std::string rest = line;
    const std::string pad(indent, ' ');
    while (text_columns(rest) > width && width > indent + 1) {
        const size_t limit = byte_of_column(rest, width);
        // The first line may break anywhere after its label; the others after their indent.
        const size_t floor = out.empty() ? std::min(kLabel, limit) : indent;
        size_t cut = std::string::npos;
        for (const char* gap : {"  ", " "}) {
            size_t at = rest.rfind(gap, limit);
            while (at != std::string::npos && at > floor && rest.compare(at - 1, 1, " ") == 0)
                --at;  // the start of the gap
            if (at != std::string::npos && at > floor) {
                cut = at;
                break;
            }
        }
        if (cut == std::string::npos)
            cut = limit;
        out.push_back(trim_right(rest.substr(0, cut)));
        size_t next = rest.find_first_not_of(' ', cut);
        rest = pad + (next == std::string::npos ? std::string() : rest.substr(next));
    }
    if (text_columns(rest) > width)
        rest.resize(byte_of_column(rest, width));
    out.push_back(rest);
    return out;
}

std::string message_summary(std::string_view payload, uint16_t model_code)
{
    JsonPtr root(cJSON_ParseWithLength(payload.data(), payload.size()));
    auto member = [](const cJSON* o, const char* name) { return cJSON_GetObjectItem(o, name); };
    auto number = [&](const cJSON* o, const char* name) {
        const cJSON* n = member(o, name);
        return cJSON_IsNumber(n) ? n->valueint : -1;
    };
    if (const cJSON* d = member(root.get(), "device_id")) {
        const cJSON* id = member(d, "id");
        return std::string("rename to ") + (cJSON_IsString(id) ? printable(id->valuestring, 20) : "?");
    }
    const cJSON* body = member(root.get(), "body");
    switch (number(member(root.get(), "head"), "message_type")) {
    case protocol::kReboot: return "reboot";
    case protocol::kRefresh: return "camera refresh";
    case protocol::kDrive: {
        int mode = 0, val = 0;
        if (!drive_fields(payload, mode, val))
            break;
        const char* arrow = arrow_name(model_code, mode);
        return "mode " + std::to_string(mode) + " val " + std::to_string(val) +
               (arrow ? std::string(" (") + arrow + " key)" : std::string());
    }
    case protocol::kPin: {
        const cJSON* c = member(body, "pin_setctrl");
        return "pin " + std::to_string(number(c, "pin")) + (number(c, "val") ? " on" : " off");
    }
    }
    return printable(payload, 40);
}

std::vector<std::string> screen_lines(const ScreenLogic& logic, const ScreenFacts& f, int width, int height)
{
    const Model& model = logic.model();
    std::vector<std::string> lines;
    const size_t w = width > 0 ? static_cast<size_t>(width) : 80;
    auto add = [&](const std::string& text) {
        // The outputs' lines stand two columns in: so do their continuations.
        const size_t indent = text.rfind("  ", 0) == 0 ? kLabel + 2 : kLabel;
        for (std::string& l : wrap_line(text, w, indent))
            lines.push_back(std::move(l));
    };
    const std::string pad(kLabel, ' ');

    add("rcnode-console  " + logic.id() + "  " + model.name + "   " + f.link_state);
    add(f.ready ? "" : DaemonReadiness::kWaitingText);
    if (!f.dashboard.empty())
        add("dashboard  " + f.dashboard);
    const std::string machine = f.machine.empty() ? "" : "  machine " + f.machine;
    if (f.report) {
        const Report& r = *f.report;
        char age[48];
        std::snprintf(age, sizeof age, "  (%.1f s ago, %d report%s)", f.report_age_s, f.reports,
                      f.reports == 1 ? "" : "s");
        add("telemetry  " + r.voltage + " V  " + r.current + " A  " + (r.temperature.empty() ? "-" : r.temperature) +
            "  ip " + (r.ip.empty() ? "-" : r.ip) + "  version " + (r.version.empty() ? "-" : r.version) + age +
            machine);
    } else {
        add("telemetry  none yet on dev2app/" + logic.id() + machine);
    }
    add("");
    if (f.board) {
        std::string path = f.trace_path;
        const size_t room = w > 12 ? w - 12 : 1;  // "outputs (" ... ")"
        if (text_columns(path) > room)
            path = "..." + path.substr(byte_of_column(path, text_columns(path) - room + 3));
        add("outputs (" + path + ")");
        for (const std::string& d : f.board->describe(f.now))
            add("  " + d);
    } else {
        add("outputs    start with --trace FILE to see them");
    }
    const std::vector<int>& pins = logic.pins();
    std::string pin_text = "pins      ";
    for (size_t i = 0; i < pins.size(); ++i) {
        pin_text += std::string(" [") + ScreenLogic::kPinKeys[i] + "]" + std::to_string(pins[i]);
        if (f.board) {
            const int v = f.board->soft(pins[i]) >= 0 ? f.board->soft(pins[i]) : f.board->level(pins[i]);
            pin_text += ":" + (v < 0 ? std::string("-") : std::to_string(v));
        }
    }
    add(pins.empty() ? "pins       none (unknown model)" : pin_text);
    add("");
    const std::string last =
        "last sent " + (logic.last_sent().empty() ? "-" : message_summary(logic.last_sent(), model.code));
    if (logic.has_drive()) {
        add("magnitude  " + std::to_string(logic.magnitude()) + "   sends " +
            magnitude_text(model.code, logic.magnitude()));
        std::string latch;
        if (logic.has_turn_latch()) {
            const int l = logic.turn_latch();
            latch = std::string("turn latch ") + (l == kLeft ? "left" : l == kRight ? "right" : "off") + "   ";
        }
        add(pad + (logic.driving() ? "driving   " : "idle   ") + latch + last);
    } else {
        add("drive      none on this model: the pin keys switch its outputs");
        add(pad + last);
    }
    std::string keys;
    for (const std::string& item : ScreenLogic::help_items(model))
        keys += (keys.empty() ? "keys       " : "  ") + item;
    add(keys);
    add("");
    const std::string& input = logic.input();
    switch (logic.prompt()) {
    case Prompt::None: add(logic.status()); break;
    case Prompt::Reboot: add("Reboot " + logic.id() + "? y to confirm, any other key cancels"); break;
    case Prompt::RenameId: add("New device ID (Enter, Esc cancels): " + input); break;
    case Prompt::RenameDate: add("Date of the change YYYYMMDDhhmm (Enter, Esc cancels): " + input); break;
    case Prompt::RenameConfirm:
        add("Rename " + logic.id() + " to " + logic.new_id() + " (date " + input +
            ")? The machine reboots. y to confirm, any other key cancels");
        break;
    }
    // Too short a terminal: the blank lines go first, then lines above the prompt.
    const size_t h = height > 0 ? static_cast<size_t>(height) : lines.size();
    for (size_t i = lines.size(); lines.size() > h && i-- > 1;) {
        if (lines[i].empty() && i + 1 != lines.size())
            lines.erase(lines.begin() + static_cast<long>(i));
    }
    while (lines.size() > h && lines.size() > 1)
        lines.erase(lines.end() - 2);
    return lines;
}

}  // namespace console
