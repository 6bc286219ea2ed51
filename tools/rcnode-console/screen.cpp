#include "screen.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include <ncurses.h>

#include "board_view.h"
#include "status.h"

namespace console {

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Pin keys, in the order of the model's outputs (WASD, f, r, n and q stay free).
constexpr const char kPinKeys[] = "1234567890zxcvbm";

constexpr int kMagnitudeStep = 10;
constexpr double kRedrawS = 0.1;

enum class Prompt { None, Reboot, RenameId, RenameDate, RenameConfirm };

struct Telemetry {
    std::mutex mutex;
    std::optional<Report> report;
    double at = 0;
    int count = 0;
    std::string status;  // the machine's availability, when it publishes one
};

class Console {
public:
    Console(Link& link, std::string id, Model model, std::string trace)
        : link_(link), id_(std::move(id)), model_(std::move(model)), holds_(model_.code), view_(model_),
          trace_path_(std::move(trace))
    {
        if (!trace_path_.empty())
            tail_ = std::make_unique<TraceTail>(trace_path_);
        for (int p : model_.outputs)
            pins_.push_back(p);
        for (int p : model_.soft_pwm)
            pins_.push_back(p);
        if (pins_.size() > sizeof kPinKeys - 1)
            pins_.resize(sizeof kPinKeys - 1);
    }

    bool start(std::string& error)
    {
        return link_.subscribe(
            machine_topics(id_),
            [this](const std::string& topic, const std::string& payload) {
                if (topic == status_topic(id_)) {
                    std::optional<Status> st = parse_status(payload);
                    std::lock_guard<std::mutex> lock(telemetry_.mutex);
                    telemetry_.status = st ? st->state : "unreadable";
                    return;
                }
                if (topic != "dev2app/" + id_)
                    return;
                std::optional<Report> r = parse_report(payload);
                std::lock_guard<std::mutex> lock(telemetry_.mutex);
                if (r)
                    telemetry_.report = r;
                telemetry_.at = now_s();
                ++telemetry_.count;
            },
            error);
    }

    int run()
    {
        double next_draw = 0;
        while (!quit_ && !g_stop) {
            for (int ch; (ch = getch()) != ERR;)
                key(ch);
            const double now = now_s();
            send_all(holds_.tick(now, magnitude_));
            if (now >= next_draw) {
                follow_trace();
                draw(now);
                next_draw = now + kRedrawS;
            }
        }
        // Leave the machine at rest rather than waiting for its watchdog.
        send_all(holds_.stop_all());
        return kExitOk;
    }

private:
    void send_all(const std::vector<std::string>& messages)
    {
        for (const std::string& m : messages) {
            std::string error;
            if (link_.publish("app2dev/" + id_, m, false, error))
                last_sent_ = m;
            else
                status_ = "not sent: " + error;
        }
    }

    void key(int ch)
    {
        const double now = now_s();
        if (prompt_ != Prompt::None) {
            prompt_key(ch);
            return;
        }
        switch (ch) {
        case KEY_UP:
        case 'w':
        case 'W': holds_.press_drive(arrow_mode(model_.code, kForward), now); return;
        case KEY_DOWN:
        case 's':
        case 'S': holds_.press_drive(arrow_mode(model_.code, kReverse), now); return;
        case KEY_LEFT:
        case 'a':
        case 'A': holds_.press_drive(arrow_mode(model_.code, kLeft), now); return;
        case KEY_RIGHT:
        case 'd':
        case 'D': holds_.press_drive(arrow_mode(model_.code, kRight), now); return;
        case '+':
        case '=': magnitude_ = std::min(255, magnitude_ + kMagnitudeStep); return;
        case '-':
        case '_': magnitude_ = std::max(0, magnitude_ - kMagnitudeStep); return;
        case ' ':
            send_all(holds_.stop_all());
            status_ = "stopped";
            return;
        case 'f':
            send_all({type_message(2)});
            status_ = "camera page refresh sent";
            return;
        case 'r': begin(Prompt::Reboot); return;
        case 'n': begin(Prompt::RenameId); return;
        case 'q':
        case 'Q': quit_ = true; return;
        }
        for (size_t i = 0; i < pins_.size(); ++i) {
            if (ch == kPinKeys[i]) {
                holds_.press_pin(pins_[i], now);
                return;
            }
        }
    }

    // A prompt stops the machine first: no key can be held while one is open.
    void begin(Prompt p)
    {
        send_all(holds_.stop_all());
        prompt_ = p;
        input_.clear();
        if (p == Prompt::RenameDate)
            input_ = date_now();
    }

    void prompt_key(int ch)
    {
        if (ch == 27) {  // Esc
            prompt_ = Prompt::None;
            status_ = "cancelled";
            return;
        }
        if (prompt_ == Prompt::Reboot || prompt_ == Prompt::RenameConfirm) {
            const bool yes = ch == 'y' || ch == 'Y';
            if (yes && prompt_ == Prompt::Reboot) {
                send_all({type_message(1)});
                status_ = "reboot sent";
            } else if (yes) {
                send_all({rename_message(new_id_, input_)});
                status_ = "rename to " + new_id_ + " sent; the machine reboots and comes back as " + new_id_ +
                          " (start the console with --id " + new_id_ + ")";
            } else {
                status_ = "cancelled";
            }
            prompt_ = Prompt::None;
            return;
        }
        if (ch == '\n' || ch == '\r' || ch == KEY_ENTER) {
            if (prompt_ == Prompt::RenameId) {
                if (!id_usable(input_)) {
                    status_ = "not a device ID (1 to 14 characters, no + # / or control characters): " + input_;
                    return;
                }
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
        if (ch == KEY_BACKSPACE || ch == 127 || ch == 8) {
            if (!input_.empty())
                input_.pop_back();
        } else if (ch >= 0x20 && ch < 0x7f && input_.size() < 40) {
            input_ += static_cast<char>(ch);
        }
    }

    void follow_trace()
    {
        if (!tail_)
            return;
        bool restarted = false;
        std::vector<std::string> lines = tail_->poll(restarted);
        if (restarted)
            view_.clear();
        for (const std::string& l : lines)
            view_.apply_line(l);
    }

    void line(int& y, const std::string& text)
    {
        if (y < LINES) {
            move(y, 0);
            clrtoeol();
            addnstr(text.c_str(), static_cast<int>(text.size()));
        }
        ++y;
    }

    void draw(double now)
    {
        int y = 0;
        line(y, "rcnode-console  " + id_ + "  " + model_.name + "   " + link_.state_text());
        line(y, "");
        {
            std::lock_guard<std::mutex> lock(telemetry_.mutex);
            if (telemetry_.report) {
                char age[48];
                std::snprintf(age, sizeof age, "  (%.1f s ago, %d reports)", now - telemetry_.at, telemetry_.count);
                const Report& r = *telemetry_.report;
                line(y, "telemetry  " + r.voltage + " V  " + r.current + " A  " +
                            (r.temperature.empty() ? "-" : r.temperature) + "  ip " + (r.ip.empty() ? "-" : r.ip) +
                            "  version " + (r.version.empty() ? "-" : r.version) + age +
                            (telemetry_.status.empty() ? "" : "  machine " + telemetry_.status));
            } else {
                line(y, "telemetry  none yet on dev2app/" + id_ +
                            (telemetry_.status.empty() ? "" : "  machine " + telemetry_.status));
            }
        }
        line(y, "");
        if (tail_) {
            line(y, "outputs (" + tail_->path() + ")");
            for (const std::string& d : view_.describe(now))
                line(y, "  " + d);
        } else {
            line(y, "outputs    start with --trace FILE to see them");
        }
        std::string pins = "pins      ";
        for (size_t i = 0; i < pins_.size(); ++i) {
            pins += std::string(" [") + kPinKeys[i] + "]" + std::to_string(pins_[i]);
            if (tail_) {
                int v = view_.soft(pins_[i]) >= 0 ? view_.soft(pins_[i]) : view_.level(pins_[i]);
                pins += ":" + (v < 0 ? std::string("-") : std::to_string(v));
            }
        }
        line(y, pins_.empty() ? "pins       none (unknown model)" : pins);
        line(y, "");
        line(y, "magnitude  " + std::to_string(magnitude_) + "   " + (holds_.driving() ? "driving" : "idle") +
                    "   last sent " + (last_sent_.empty() ? "-" : last_sent_));
        line(y, "keys       arrows/WASD drive (repeats at 10 Hz while held)  +/- magnitude  space stop");
        line(y, "           pin keys in [ ]  f refresh camera  r reboot  n rename  q quit");
        line(y, "");
        switch (prompt_) {
        case Prompt::None: line(y, status_); break;
        case Prompt::Reboot: line(y, "Reboot " + id_ + "? y to confirm, any other key cancels"); break;
        case Prompt::RenameId: line(y, "New device ID (Enter, Esc cancels): " + input_); break;
        case Prompt::RenameDate: line(y, "Date of the change YYYYMMDDhhmm (Enter, Esc cancels): " + input_); break;
        case Prompt::RenameConfirm:
            line(y, "Rename " + id_ + " to " + new_id_ + " (date " + input_ +
                        ")? The machine reboots. y to confirm, any other key cancels");
            break;
        }
        clrtobot();
        refresh();
    }

    Link& link_;
    std::string id_;
    Model model_;
    Holds holds_;
    BoardView view_;
    std::string trace_path_;
    std::unique_ptr<TraceTail> tail_;
    std::vector<int> pins_;
    Telemetry telemetry_;
    int magnitude_ = 100;
    bool quit_ = false;
    Prompt prompt_ = Prompt::None;
    std::string input_, new_id_, status_, last_sent_;
};

}  // namespace

int run_interactive(Link& link, const std::string& id, const Model& model, const std::string& trace_path)
{
    Console c(link, id, model, trace_path);
    std::string error;
    if (!c.start(error)) {
        std::fprintf(stderr, "rcnode-console: %s\n", error.c_str());
        return kExitFailure;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    std::setlocale(LC_ALL, "");
    set_escdelay(25);
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    timeout(20);
    int status = c.run();
    endwin();
    // No telemetry callback may reach the console once it is gone.
    link.close();
    return status;
}

}  // namespace console
