#include "app/signal_stop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "actuation/control.h"
#include "common/log.h"
#include "mqtt/mqtt.h"
#include "mqtt/mqtt_status.h"

namespace {

// Self-pipe: the handler only writes the signal number; the stop runs on a normal
// thread. Blocking the signals for sigwait instead would pass the blocked mask on to
// every program the daemon starts (system and popen keep it), so that the browser,
// for one, could no longer be ended with SIGTERM.
int g_pipe[2] = {-1, -1};

// Every signal whose default action ends the process and that can come from outside (a
// hung-up login, a quit key, a stray kill, a power or CPU-time warning, a real-time signal
// of some tool): each must end the daemon with its outputs at rest. The synchronous faults
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) are left to their default:
// after one the process cannot be trusted to run the stop, and the unit's --rest does it.
struct StopSignal {
    int signo;
    const char* name;
};
constexpr StopSignal kStopSignals[] = {
    {SIGTERM, "SIGTERM"},   {SIGINT, "SIGINT"},   {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
    {SIGUSR1, "SIGUSR1"},   {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"},   {SIGPWR, "SIGPWR"},   {SIGXCPU, "SIGXCPU"}, {SIGIO, "SIGIO"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
};

// The real-time signals, SIGRTMIN to SIGRTMAX (glibc keeps the first two or three of the
// kernel's for its threads and starts SIGRTMIN after them; the daemon itself sends none).
// Their names are made once, before any handler is in place.
constexpr int kMaxRealtime = 64;
char g_rt_names[kMaxRealtime][24];

int realtime_count() { return std::min(SIGRTMAX - SIGRTMIN + 1, kMaxRealtime); }

void name_realtime_signals()
{
    const int n = realtime_count();
    for (int i = 0; i < n; ++i) {
        if (i == 0)
            std::snprintf(g_rt_names[i], sizeof g_rt_names[i], "SIGRTMIN");
        else if (i == n - 1)
            std::snprintf(g_rt_names[i], sizeof g_rt_names[i], "SIGRTMAX");
        else
            std::snprintf(g_rt_names[i], sizeof g_rt_names[i], "SIGRTMIN+%d", i);
    }
}

const char* signal_name(int signo)
{
    for (const StopSignal& s : kStopSignals) {
        if (s.signo == signo)
            return s.name;
    }
    if (signo >= SIGRTMIN && signo - SIGRTMIN < realtime_count())
        return g_rt_names[signo - SIGRTMIN];
    return "?";
}

extern "C" void on_stop_signal(int signo)
{
    // The write end does not block: a flood of queued real-time signals fills the pipe
    // and the rest are dropped, instead of a handler stuck in a thread that holds a lock.
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = write(g_pipe[1], &b, 1);
    errno = saved;
}

void* stop_thread(void*)
{
    unsigned char signo = 0;
    for (;;) {
        ssize_t n = read(g_pipe[0], &signo, 1);
        if (n == 1)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        return nullptr;  // the pipe is gone: nothing can arrive any more
    }
    // Nothing writes an output after this stop; the network loop, which may be waiting
    // for the control unit with a command, is let go to send the offline below.
    control::stop_for_good();
    my_zlog_notice("收到信号 %s，输出已停止，程序退出", signal_name(signo));
    // Outputs first; then the broker hears it from the daemon itself, not from a will.
    mqtt_status_offline(mosq.load(), std::chrono::seconds(1));
    my_log_close();
    std::fflush(nullptr);
    // The other threads are still running: no static destructors under their feet.
    _exit(0);
}

}  // namespace

int signal_stop_start()
{
    if (pipe2(g_pipe, O_CLOEXEC) != 0)
        return -1;
    pthread_t t;
    if (pthread_create(&t, nullptr, stop_thread, nullptr) != 0) {
        close(g_pipe[0]);
        close(g_pipe[1]);
        g_pipe[0] = g_pipe[1] = -1;
        return -1;
    }
    pthread_detach(t);
    // Only the handler writes, so only it must never block.
    fcntl(g_pipe[1], F_SETFL, fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    name_realtime_signals();
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const StopSignal& s : kStopSignals)
        sigaction(s.signo, &sa, nullptr);
    for (int i = 0; i < realtime_count(); ++i)
        sigaction(SIGRTMIN + i, &sa, nullptr);
    // A broken socket or pipe (SIGPIPE) and a file grown past its limit (SIGXFSZ) then fail
    // their write, which the writer handles, instead of ending the process mid-drive; the
    // MQTT library ignores SIGPIPE too, but only from its client's creation on. Ignored, not
    // caught: a handler would cut the sleep it lands in short (the start-up pause).
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
    // A stopped daemon keeps the last PWM pulse and no watchdog rests it: the terminal's stop
    // (Ctrl-Z) and a background read or write of the terminal do not stop it.
    sigaction(SIGTSTP, &ignore, nullptr);
    sigaction(SIGTTIN, &ignore, nullptr);
    sigaction(SIGTTOU, &ignore, nullptr);
    return 0;
}
