/*
 * Runs the full-screen terminal loop: keys go in, commands go out through the link, and telemetry
 * is redrawn at most ten times a second. run_interactive subscribes first, then takes over the
 * terminal and enters Console::run, which feeds keys and the clock to ScreenLogic and draws the
 * state it exposes. Link callbacks store what arrives in Telemetry under its mutex, and the loop
 * reads it under the same mutex. The subscription holds a pointer to the Console, so the link is
 * closed before the Console goes out of scope.
 */
#include "screen.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <ncurses.h>

#include "board_view.h"
#include "screen_logic.h"
#include "status.h"

namespace console {

namespace {

// A signal handler may write to this type without a data race; run looks at it once per pass of
// its loop.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ScreenLogic spells these codes without including ncurses. A library with other values stops the
// build here instead of leaving keys that do nothing.
static_assert(kKeyDown == KEY_DOWN && kKeyUp == KEY_UP && kKeyLeft == KEY_LEFT && kKeyRight == KEY_RIGHT &&
              kKeyBackspace == KEY_BACKSPACE && kKeyEnter == KEY_ENTER);

constexpr const char* kPinKeys = ScreenLogic::kPinKeys;
constexpr double kRedrawS = 0.1;

// Written by the link's callback and read by the drawing loop, so the mutex is held around each
// use of the other fields.
struct Telemetry {
    std::mutex mutex;
    std::optional<Report> report;
    // Monotonic seconds of the last message on the report topic, comparable with now_s() only.
    double at = 0;
    int count = 0;
    DaemonReadiness readiness;
    std::string status;  // the machine's availability, when it publishes one
};

class Console {
public:
    // logic_ is initialised first and gets copies of id and model; the parameters are moved into
    // the members after that. view_ therefore reads model_, not the emptied parameter.
    Console(Link& link, std::string id, Model model, std::string trace)
        : link_(link), logic_(
                           id, model,
                           [&link](const std::string& topic, const std::string& payload, std::string& error) {
                               return link.publish(topic, payload, false, error);
                           },
                           [this](double now) { return daemon_ready(now); }),
          id_(std::move(id)), model_(std::move(model)), view_(model_), trace_path_(std::move(trace))
    {
        if (!trace_path_.empty())
            tail_ = std::make_unique<TraceTail>(trace_path_);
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
                // The subscription covers the whole subtree below the machine's topic, so messages
                // on other topics in it are ignored here.
                if (topic != protocol::report_topic(id_))
                    return;
                std::optional<Report> r = parse_report(payload);
                std::lock_guard<std::mutex> lock(telemetry_.mutex);
                // A report that does not parse leaves the previous values on screen, but still
                // counts as a sign of life for the age, the count and the readiness.
                if (r)
                    telemetry_.report = r;
                telemetry_.at = now_s();
                telemetry_.readiness.report(telemetry_.at);
                ++telemetry_.count;
            },
            error);
    }

    int run()
    {
        double next_draw = 0;
        while (!logic_.quit() && !g_stop) {
            // Takes all waiting keys, then ends when getch times out with ERR. That timeout is the
            // loop's only sleep, so ticks follow each other by about 20 ms when no key comes.
            for (int ch; (ch = getch()) != ERR;)
                logic_.key(ch, now_s());
            const double now = now_s();
            logic_.tick(now);
            if (now >= next_draw) {
                follow_trace();
                draw(now);
                // Counted from now rather than from the last due time, so a slow draw does not
                // cause a burst of catch-up draws.
                next_draw = now + kRedrawS;
            }
        }
        // Leave the machine at rest rather than waiting for its watchdog.
        logic_.stop_all();
        return kExitOk;
    }

private:
    bool daemon_ready(double now)
    {
        // Asked before the mutex is taken, so telemetry_ is not locked during a call into the
        // link.
        const bool connected = link_.connected();
        std::lock_guard<std::mutex> lock(telemetry_.mutex);
        return telemetry_.readiness.ready(connected, now);
    }

    void follow_trace()
    {
        if (!tail_)
            return;
        bool restarted = false;
        std::vector<std::string> lines = tail_->poll(restarted);
        // The old trace's state goes before the new lines are applied; otherwise outputs of the
        // earlier run would mix with the new one.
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
        // Advances even below the last row, so draw can list its lines without checking the
        // terminal's height.
        ++y;
    }

    void draw(double now)
    {
        int y = 0;
        line(y, "rcnode-console  " + id_ + "  " + model_.name + "   " + link_.state_text());
        // Must stay outside the locked block below: daemon_ready locks the same mutex, which is
        // not recursive.
        const bool ready = daemon_ready(now);
        // Only the change to ready is announced, which also replaces an older "key not sent" text.
        // Later frames leave the status alone.
        if (ready && !was_ready_)
            logic_.set_status("the daemon takes commands");
        was_ready_ = ready;
        line(y, ready ? "" : DaemonReadiness::kWaitingText);
        {
            std::lock_guard<std::mutex> lock(telemetry_.mutex);
            if (telemetry_.report) {
                char age[48];
                // With now 105.2, at 102.7 and a count of 1 this gives "  (2.5 s ago, 1 report)".
                std::snprintf(age, sizeof age, "  (%.1f s ago, %d report%s)", now - telemetry_.at, telemetry_.count,
                              telemetry_.count == 1 ? "" : "s");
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
        const std::vector<int>& pins_ = logic_.pins();
        for (size_t i = 0; i < pins_.size(); ++i) {
            // The index picks both the key and the pin, so a first pin of 17 shows as " [1]17".
            // ScreenLogic keeps no more pins than there are keys.
            pins += std::string(" [") + kPinKeys[i] + "]" + std::to_string(pins_[i]);
            if (tail_) {
                // A software PWM value wins when there is one, else the plain level is shown. With
                // soft -1 and level 1 the pin ends in ":1"; with both negative, in ":-".
                int v = view_.soft(pins_[i]) >= 0 ? view_.soft(pins_[i]) : view_.level(pins_[i]);
                pins += ":" + (v < 0 ? std::string("-") : std::to_string(v));
            }
        }
        line(y, pins_.empty() ? "pins       none (unknown model)" : pins);
        line(y, "");
        line(y, "magnitude  " + std::to_string(logic_.magnitude()) + "   sends " +
                    magnitude_text(model_.code, logic_.magnitude()));
        line(y, std::string("           ") + (logic_.driving() ? "driving" : "idle") + "   last sent " +
                    (logic_.last_sent().empty() ? "-" : logic_.last_sent()));
        const std::vector<std::string>& help = ScreenLogic::help_lines();
        for (size_t i = 0; i < help.size(); ++i)
            line(y, (i == 0 ? "keys       " : "           ") + help[i]);
        line(y, "");
        const std::string& input_ = logic_.input();
        const std::string& new_id_ = logic_.new_id();
        switch (logic_.prompt()) {
        case Prompt::None: line(y, logic_.status()); break;
        case Prompt::Reboot: line(y, "Reboot " + id_ + "? y to confirm, any other key cancels"); break;
        case Prompt::RenameId: line(y, "New device ID (Enter, Esc cancels): " + input_); break;
        case Prompt::RenameDate: line(y, "Date of the change YYYYMMDDhhmm (Enter, Esc cancels): " + input_); break;
        // input_ still holds the accepted date at this point, while the new ID has moved to
        // new_id_.
        case Prompt::RenameConfirm:
            line(y, "Rename " + id_ + " to " + new_id_ + " (date " + input_ +
                        ")? The machine reboots. y to confirm, any other key cancels");
            break;
        }
        // Clears from the end of the last text down, removing rows left by a taller earlier frame.
        clrtobot();
        refresh();
    }

    Link& link_;
    ScreenLogic logic_;
    std::string id_;
    Model model_;
    BoardView view_;
    std::string trace_path_;
    std::unique_ptr<TraceTail> tail_;
    Telemetry telemetry_;
    bool was_ready_ = false;
};

}  // namespace

int run_interactive(Link& link, const std::string& id, const Model& model, const std::string& trace_path)
{
    Console c(link, id, model, trace_path);
    std::string error;
    // Done before the terminal changes mode, so the error appears as ordinary text on stderr.
    if (!c.start(error)) {
        std::fprintf(stderr, "rcnode-console: %s\n", error.c_str());
        return kExitFailure;
    }
    struct sigaction sa {};
    // No flags are set, so system calls are not restarted after a signal and a waiting getch can
    // return early.
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    std::setlocale(LC_ALL, "");
    // Milliseconds to wait after Esc for the rest of a function key's sequence; a short wait lets
    // Esc cancel a prompt at once.
    set_escdelay(25);
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    // getch returns ERR after 20 ms without a key. If it blocked, run could not send repeats, stop
    // a released key or redraw.
    timeout(20);
    int status = c.run();
    endwin();
    // No telemetry callback may reach the console once it is gone.
    link.close();
    return status;
}

}  // namespace console
