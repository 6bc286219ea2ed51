// rcnode-console's logic without a terminal or a broker: the command line, the command
// messages, the device ID, the telemetry text and the 10 Hz repeat of held keys.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actuation/gpio_common.h"
#include "common/protocol.h"

struct ModelProfile;

namespace console {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the broker cannot be reached, refused us, or lost the message
constexpr int kExitUsage = 2;

std::string usage_text();

// What a model offers the console: its outputs as the daemon's own record lists them.
struct Model {
    std::string key;  // "0101" ...
    uint16_t code = 0;  // 101 ...; 0: a key the daemon does not know
    std::string name;  // "car 0101"
    std::vector<int> outputs;  // plain outputs, in profile order
    std::vector<int> soft_pwm;  // software-PWM pins
    const ModelProfile* profile = nullptr;  // the daemon's record; nullptr with code 0
};

// The model named by characters 3 to 6 of the ID (code 0 and no pins when unknown).
Model model_for_id(std::string_view id);

// The ID the daemon uses in its topics for this first line of its ID file: the line
// without its line feed, cut to 14 bytes; the fallback ID when the model key is unknown
// or the ID cannot stand in a topic.
std::string topic_id_from_line(std::string_view line);

// An ID the topics can carry: 1 to 14 bytes, no '+', '#', '/' or control character.
bool id_usable(std::string_view id);

enum class Mode { Interactive, Send, Watch, Help };

struct Invocation {
    Mode mode = Mode::Interactive;
    std::string id;  // --id; empty: from the ID file
    std::string trace;  // --trace FILE (interactive)
    std::string dashboard;  // --dashboard URL (interactive): shown, for the browser
    std::vector<std::string> send;  // the words after "send"
    int count = 0;  // watch --count N; 0: until stopped
    bool json = false;  // watch --json: the report text as it came
};

// Reads a command line (without argv[0]) with getopt_long, on the console's rules: an
// option is its whole name ("--trace", not "--tr" or "--trace=F"), a value is the next
// word and not empty, a word starting with one '-' is a word, and where verbatim() holds
// the next word is taken as it is. on_option gets the name ("--id") and the value ("" for
// a flag), on_word every other word in order; either returns false to stop, with error
// set or not. False when stopped.
struct LongOption {
    const char* name;  // without "--"
    bool takes_value;
};
bool read_command_line(const std::vector<std::string>& args, const std::vector<LongOption>& options,
                       const std::function<bool(const std::string& name, const std::string& value)>& on_option,
                       const std::function<bool(const std::string& word)>& on_word,
                       const std::function<bool()>& verbatim, std::string& error);

// --id VALUE: into id when it is one the topics can carry, else false with the reason.
bool id_option(const std::string& value, std::string& id, std::string& error);

// The command line (without argv[0]); nothing on a bad one, the reason in error.
std::optional<Invocation> parse_args(const std::vector<std::string>& args, std::string& error);

// Drive modes as the daemon numbers them.
enum DriveMode : int { kForward = 1, kReverse = 2, kLeft = 3, kRight = 4 };

// The drive mode for an arrow key (kForward for up, kReverse down, kLeft left, kRight right)
// on this model: the pan-tilt head turns left on mode 4 and right on mode 3.
int arrow_mode(uint16_t model_code, int arrow);

// The vals of drive mode 1 to 4 that move the model's outputs, from the daemon's drive
// tables (empty for a model without drive).
ValRange val_range(uint16_t model_code, int mode);
// What +/- can set: from the lowest to the highest val that moves any output.
ValRange magnitude_range(uint16_t model_code);
// The val a held key of this mode sends at this magnitude: within the mode's range.
int val_for(uint16_t model_code, int mode, int magnitude);
// What each pair of keys sends at this magnitude, with its range:
// "drive 120 (50-200)  steering 120 (45-120)".
std::string magnitude_text(uint16_t model_code, int magnitude);

// Whether the daemon takes commands yet. Its first report comes after the window in which
// it drops commands, so: connected, and a report came within kFreshS (none for that long:
// the daemon is gone or starting again).
class DaemonReadiness {
public:
    static constexpr double kFreshS = 10;
    static constexpr const char* kWaitingText = "waiting for the daemon (commands count about 5 s after its start)";
    void report(double now) { last_report_ = now; }
    bool ready(bool connected, double now) const
    {
        return connected && last_report_ >= 0 && now - last_report_ < kFreshS;
    }

private:
    double last_report_ = -1;
};

// What the daemon will not act on in a message for "send raw" (empty: nothing missing).
std::vector<std::string> raw_warnings(std::string_view json);

std::string drive_message(int mode, int val);
// The mode and val of a drive message (message type 3); false for any other message.
bool drive_fields(std::string_view payload, int& mode, int& val);
std::string pin_message(int pin, bool on);
std::string type_message(int message_type);  // 1 reboot, 2 camera refresh
std::string rename_message(std::string_view id, std::string_view date);

// The message for the words after "send", checked against the model (a pin must be one
// of its outputs when the model is known); nothing on bad words, the reason in error.
std::optional<std::string> send_message(const std::vector<std::string>& words, const Model& model, std::string& error);

// A rename date: twelve digits YYYYMMDDhhmm naming a real minute.
bool date_usable(std::string_view date);
// The current local time as such a date.
std::string date_now();

// The fields of one telemetry report.
struct Report {
    std::string ip, voltage, current, temperature, version;
};
std::optional<Report> parse_report(std::string_view payload);
// One line for `watch`: "V 12.00  I 0.50  Tem 45.23°C  ip 10.0.0.2  version 1.4.2".
std::string report_line(const Report& r);
// The text with anything unprintable shown as '?', at most max bytes.
std::string printable(std::string_view text, size_t max = 200);

// Held keys. A terminal sends no key release, only repeats while a key is held: a key
// counts as held for kFirstHoldS after its first press (the keyboard's delay before it
// repeats) and for kRepeatHoldS after each repeat.
class Holds {
public:
    static constexpr double kFirstHoldS = 0.7;  // X's default delay is 660 ms
    static constexpr double kRepeatHoldS = 0.25;
    static constexpr double kPeriodS = 0.1;  // the command repeats at 10 Hz

    explicit Holds(uint16_t model_code) : code_(model_code) {}

    void press_drive(int mode, double now);
    void press_pin(int pin, double now);
    // Space: every hold ends now; the stop messages are returned.
    std::vector<std::string> stop_all();
    // The messages due at `now` (called at least every kPeriodS): the held commands once
    // per period (their val the magnitude within the mode's range), and one stop for each
    // hold that ended.
    std::vector<std::string> tick(double now, int magnitude);
    bool driving() const { return throttle_.mode || steer_.mode; }

private:
    struct Hold {
        int mode = 0;  // drive mode, or 1 for a pin
        double until = 0, last_sent = -1;
    };
    void press(Hold& h, int mode, double now);
    std::vector<std::string> release_throttle() const;
    std::vector<std::string> release_steer() const;

    uint16_t code_;
    Hold throttle_, steer_;
    std::vector<std::pair<int, Hold>> pins_;
};

}  // namespace console
