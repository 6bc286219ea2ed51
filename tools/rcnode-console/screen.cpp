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
#include "screen_layout.h"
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

static_assert(kKeyDown == KEY_DOWN && kKeyUp == KEY_UP && kKeyLeft == KEY_LEFT && kKeyRight == KEY_RIGHT &&
              kKeyBackspace == KEY_BACKSPACE && kKeyEnter == KEY_ENTER && kKeyResize == KEY_RESIZE);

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
    Console(Link& link, std::string id, Model model, std::string trace, std::string dashboard)
        : link_(link), logic_(
                           id, model,
                           [&link](const std::string& topic, const std::string& payload, std::string& error) {
                               return link.publish(topic, payload, false, error);
                           },
                           [this](double now) { return daemon_ready(now); }),
          id_(std::move(id)), model_(std::move(model)), view_(model_), trace_path_(std::move(trace)),
          dashboard_(std::move(dashboard))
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

    void draw(double now)
    {
        const bool ready = daemon_ready(now);
        if (ready && !was_ready_)
            logic_.set_status("the daemon takes commands");
        was_ready_ = ready;
        ScreenFacts f;
        f.link_state = link_.state_text();
        f.dashboard = dashboard_;
        f.ready = ready;
        {
            std::lock_guard<std::mutex> lock(telemetry_.mutex);
            f.report = telemetry_.report;
            f.report_age_s = now - telemetry_.at;
            f.reports = telemetry_.count;
            f.machine = telemetry_.status;
        }
        if (tail_) {
            f.board = &view_;
            f.trace_path = tail_->path();
        }
        f.now = now;
        int y = 0;
        for (const std::string& text : screen_lines(logic_, f, COLS, LINES)) {
            move(y++, 0);
            clrtoeol();
            addnstr(text.c_str(), static_cast<int>(text.size()));
        }
        clrtobot();
        refresh();
    }

    Link& link_;
    ScreenLogic logic_;
    std::string id_;
    Model model_;
    BoardView view_;
    std::string trace_path_;
    std::string dashboard_;
    std::unique_ptr<TraceTail> tail_;
    Telemetry telemetry_;
    bool was_ready_ = false;
};

}  // namespace

int run_interactive(Link& link, const std::string& id, const Model& model, const std::string& trace_path,
                    const std::string& dashboard)
{
    Console c(link, id, model, trace_path, dashboard);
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
