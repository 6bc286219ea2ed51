// What the interactive console does with each key, without a terminal: the held keys,
// the magnitude, the prompts and the messages they send through a publish function (the
// broker link on screen, a stand-in in the tests).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "console.h"

namespace console {

// The terminal's codes for the special keys (ncurses' KEY_* values; screen.cpp checks).
constexpr int kKeyDown = 0402, kKeyUp = 0403, kKeyLeft = 0404, kKeyRight = 0405, kKeyBackspace = 0407,
              kKeyEnter = 0527, kKeyResize = 0632;
constexpr int kKeyEsc = 27;

enum class Prompt { None, Reboot, RenameId, RenameDate, RenameConfirm };

class ScreenLogic {
public:
    // Sends one message; false with the reason in error.
    using Publish = std::function<bool(const std::string& topic, const std::string& payload, std::string& error)>;
    // Whether the daemon takes commands at `now`; until then keys that send are refused.
    using Ready = std::function<bool(double now)>;

    // Pin keys, in the order of the model's outputs (WASD, f, r, n and q stay free).
    static constexpr const char kPinKeys[] = "1234567890zxcvbm";
    static constexpr int kMagnitudeStep = 10;
    // The keys as the screen lists them for this model (no drive keys where it has none).
    static std::vector<std::string> help_items(const Model& model);

    ScreenLogic(std::string id, Model model, Publish publish, Ready ready = nullptr);

    // One key as the terminal delivers it, at `now` (CLOCK_MONOTONIC seconds).
    void key(int ch, double now);
    // The held keys' repeats and stops due at `now`.
    void tick(double now);
    // Every hold ends, with the stop messages (on quit).
    void stop_all();

    bool quit() const { return quit_; }
    const std::string& id() const { return id_; }
    const Model& model() const { return model_; }
    const std::vector<int>& pins() const { return pins_; }
    int magnitude() const { return magnitude_; }
    bool driving() const { return holds_.driving(); }
    // The model takes drive commands (tank 0201 takes pin commands only).
    bool has_drive() const;
    // The boat's turn keys only latch a turn, which the next forward or reverse takes and a
    // val of 0 clears: kLeft, kRight or 0, as this console's messages left it.
    bool has_turn_latch() const { return model_.code == 301; }
    int turn_latch() const { return turn_latch_; }
    const std::string& last_sent() const { return last_sent_; }
    const std::string& status() const { return status_; }
    Prompt prompt() const { return prompt_; }
    const std::string& input() const { return input_; }
    const std::string& new_id() const { return new_id_; }
    void set_status(std::string text) { status_ = std::move(text); }

private:
    void send_all(const std::vector<std::string>& messages);
    void begin(Prompt p);
    void prompt_key(int ch);
    bool sends_command(int ch) const;
    bool drive_key(int ch) const;
    void dead(std::string why);
    void accepted();

    std::string id_;
    Model model_;
    Publish publish_;
    Ready ready_;
    Holds holds_;
    std::vector<int> pins_;
    int magnitude_ = 100;
    int turn_latch_ = 0;
    bool dead_shown_ = false;  // the status says why a key did nothing
    bool quit_ = false;
    Prompt prompt_ = Prompt::None;
    std::string input_, new_id_, status_, last_sent_;
};

}  // namespace console
