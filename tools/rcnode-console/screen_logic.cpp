/*
 * Turns key codes into command messages for one machine and hands them to the publish function
 * given at construction. A key goes to the open prompt if there is one; otherwise key() refuses
 * it, changes the console's own state or passes a press to Holds. Nothing goes out at the press of
 * a drive or pin key itself: the messages Holds makes leave through tick(), so the caller has to
 * keep calling that. Sending, with its errors and the boat's turn latch, is all in send_all(), and
 * status_ carries the outcome to the screen.
 */
#include "screen_logic.h"

#include <algorithm>
#include <string_view>

#include "actuation/models.h"

namespace console {

std::vector<std::string> ScreenLogic::help_items(const Model& model)
{
    std::vector<std::string> items;
    if (model.profile && model.profile->drive)
        items = {"arrows/WASD drive (10 Hz while held)", "+/- magnitude"};
    for (const char* k : {"space stop", "pin keys in [ ] (on while held)", "f refresh camera", "r reboot", "n rename",
                          "q quit"})
        items.emplace_back(k);
    return items;
}

// holds_ reads model_.code, not the parameter, which has been moved from by then; this needs
// model_ declared before holds_ in the class.
ScreenLogic::ScreenLogic(std::string id, Model model, Publish publish, Ready ready)
    : id_(std::move(id)), model_(std::move(model)), publish_(std::move(publish)), ready_(std::move(ready)),
      holds_(model_.code)
{
    for (int p : model_.outputs)
        pins_.push_back(p);
    for (int p : model_.soft_pwm)
        pins_.push_back(p);
    // sizeof counts the closing NUL, so 17 - 1 leaves 16 keys. Pins past the 16th get no key, and
    // an index into pins_ stays a valid index into kPinKeys.
    if (pins_.size() > sizeof kPinKeys - 1)
        pins_.resize(sizeof kPinKeys - 1);
}

bool ScreenLogic::has_drive() const { return model_.profile && model_.profile->drive; }

// The magnitude goes in with each tick, not with the press, so + and - work during a hold.
void ScreenLogic::tick(double now) { send_all(holds_.tick(now, magnitude_)); }

void ScreenLogic::stop_all() { send_all(holds_.stop_all()); }

void ScreenLogic::send_all(const std::vector<std::string>& messages)
{
    // A failed message does not end the loop: the ones after it, which may be stops, are still
    // tried. last_sent_ and the latch follow only what was published.
    for (const std::string& m : messages) {
        std::string error;
        if (!publish_(protocol::command_topic(id_), m, error)) {
            status_ = "not sent: " + error;
            continue;
        }
        last_sent_ = m;
        if (has_turn_latch()) {
            // The boat's own rule: any val 0 clears the latch, a turn mode sets it.
            int mode = 0, val = 0;
            // On the boat, left with val 100 sets the latch, forward with val 100 leaves it as it
            // is, and any mode with val 0 clears it.
            if (drive_fields(m, mode, val)) {
                if (val == 0)
                    turn_latch_ = 0;
                else if (mode == kLeft || mode == kRight)
                    turn_latch_ = mode;
            }
        }
    }
}

bool ScreenLogic::drive_key(int ch) const
{
    switch (ch) {
    case kKeyUp:
    case kKeyDown:
    case kKeyLeft:
    case kKeyRight: return true;
    }
    // The range check comes before the cast, since a special key's code cut to a char could pass
    // for a letter: 0x177 would become 0x77, 'w'.
    return ch > 0 && ch < 0x80 && std::string_view("wWsSaAdD+=-_").find(static_cast<char>(ch)) != std::string_view::npos;
}

void ScreenLogic::dead(std::string why)
{
    status_ = std::move(why);
    dead_shown_ = true;
}

void ScreenLogic::accepted()
{
    // Only a status marked by dead_shown_ is cleared; "stopped" after a space is still there when
    // the next drive key is taken.
    if (dead_shown_)
        status_.clear();
    dead_shown_ = false;
}

// Keys that send a command: the drive keys, the camera refresh, the prompts that send, the pins.
bool ScreenLogic::sends_command(int ch) const
{
    // Space, q, + and - are not in this set, so stopping, quitting and setting the magnitude work
    // before the daemon is ready.
    switch (ch) {
    case kKeyUp:
    case kKeyDown:
    case kKeyLeft:
    case kKeyRight: return true;
    }
    if (ch < 0x20 || ch >= 0x7f)
        return false;
    const char c = static_cast<char>(ch);
    // The view ends at pins_.size(): with 3 pins, '4' is no sending key and key() says that it
    // does nothing, not that it has to wait.
    return std::string_view("wWsSaAdDfrn").find(c) != std::string_view::npos ||
           std::string_view(kPinKeys, pins_.size()).find(c) != std::string_view::npos;
}

void ScreenLogic::key(int ch, double now)
{
    if (prompt_ != Prompt::None) {
        prompt_key(ch);
        return;
    }
    // Comes before the readiness check, so a model without a drive gives the lasting reason and
    // not one that waiting would cure.
    if (drive_key(ch) && !has_drive()) {
        dead("key not sent: " + model_.name + " has no drive; the pin keys switch its outputs");
        return;
    }
    // Refused, not held: a machine that starts moving seconds after the press surprises.
    if (ready_ && sends_command(ch) && !ready_(now)) {
        status_ = std::string("key not sent: ") + DaemonReadiness::kWaitingText;
        return;
    }
    const ValRange range = magnitude_range(model_.code);
    switch (ch) {
    case kKeyUp:
    case 'w':
    case 'W': accepted(); holds_.press_drive(arrow_mode(model_.code, kForward), now); return;
    case kKeyDown:
    case 's':
    case 'S': accepted(); holds_.press_drive(arrow_mode(model_.code, kReverse), now); return;
    case kKeyLeft:
    case 'a':
    case 'A': accepted(); holds_.press_drive(arrow_mode(model_.code, kLeft), now); return;
    case kKeyRight:
    case 'd':
    case 'D': accepted(); holds_.press_drive(arrow_mode(model_.code, kRight), now); return;
    case '+':
    case '=':
        if (magnitude_ >= range.hi)
            return dead("magnitude " + std::to_string(magnitude_) + " is the highest that moves the outputs");
        accepted();
        // The step is cut at the limit: with a hi of 255, 250 + 10 gives 255. The next + then gets
        // the message above.
        magnitude_ = std::min(range.hi, magnitude_ + kMagnitudeStep);
        return;
    case '-':
    case '_':
        if (magnitude_ <= range.lo)
            return dead("magnitude " + std::to_string(magnitude_) + " is the lowest that moves the outputs");
        accepted();
        magnitude_ = std::max(range.lo, magnitude_ - kMagnitudeStep);
        return;
    case ' ':
        send_all(holds_.stop_all());
        status_ = "stopped";
        dead_shown_ = false;
        return;
    case 'f':
        send_all({type_message(protocol::kRefresh)});
        status_ = "camera page refresh sent";
        dead_shown_ = false;
        return;
    case 'r': begin(Prompt::Reboot); return;
    case 'n': begin(Prompt::RenameId); return;
    case 'q':
    case 'Q': quit_ = true; return;
    }
    for (size_t i = 0; i < pins_.size(); ++i) {
        if (ch == kPinKeys[i]) {
            accepted();
            holds_.press_pin(pins_[i], now);
            return;
        }
    }
    // A terminal's resize is no key.
    if (ch == kKeyResize)
        return;
    if (ch > 0x20 && ch < 0x7f)
        dead(std::string("key ") + static_cast<char>(ch) + " does nothing on " + model_.name + " (the keys are listed above)");
    else
        dead("that key does nothing (the keys are listed above)");
}

// A prompt stops the machine first: no key can be held while one is open.
void ScreenLogic::begin(Prompt p)
{
    // Stops go out before prompt_ is set; from then on key() passes everything to prompt_key(),
    // which never presses a hold.
    send_all(holds_.stop_all());
    prompt_ = p;
    input_.clear();
    // The date prompt starts filled in, so Enter alone takes the present time.
    if (p == Prompt::RenameDate)
        input_ = date_now();
}

void ScreenLogic::prompt_key(int ch)
{
    if (ch == kKeyEsc) {
        prompt_ = Prompt::None;
        status_ = "cancelled";
        return;
    }
    // These two prompts take a single key: y or Y sends, any other cancels. The others collect
    // text until Enter.
    if (prompt_ == Prompt::Reboot || prompt_ == Prompt::RenameConfirm) {
        const bool yes = ch == 'y' || ch == 'Y';
        if (yes && prompt_ == Prompt::Reboot) {
            send_all({type_message(protocol::kReboot)});
            status_ = "reboot sent";
        } else if (yes) {
            // input_ still holds the date here, because the step to RenameConfirm sets prompt_
            // directly; begin() would have cleared it.
            send_all({rename_message(new_id_, input_)});
            // id_ keeps the old ID, and so does the command topic, hence the advice to start the
            // console again.
            status_ = "rename to " + new_id_ + " sent; the machine reboots and comes back as " + new_id_ +
                      " (start the console with --id " + new_id_ + ")";
        } else {
            status_ = "cancelled";
        }
        prompt_ = Prompt::None;
        return;
    }
    if (ch == '\n' || ch == '\r' || ch == kKeyEnter) {
        if (prompt_ == Prompt::RenameId) {
            // An unusable ID leaves the prompt open with its text, to be corrected.
            if (!id_usable(input_)) {
                status_ = "not a device ID (1 to 14 characters, no + # / or control characters): " + input_;
                return;
            }
            // Saved first, as begin() clears input_ for the date.
            new_id_ = input_;
            begin(Prompt::RenameDate);
        } else if (prompt_ == Prompt::RenameDate) {
            if (!date_usable(input_)) {
                status_ = "not a date YYYYMMDDhhmm: " + input_;
                return;
            }
            prompt_ = Prompt::RenameConfirm;
        }
        return;
    }
    // Terminals differ in what Backspace sends: the ncurses code, DEL (127) or BS (8).
    if (ch == kKeyBackspace || ch == 127 || ch == 8) {
        if (!input_.empty())
            input_.pop_back();
    } else if (ch >= 0x20 && ch < 0x7f && input_.size() < 40) {
        input_ += static_cast<char>(ch);
    }
}

}  // namespace console
