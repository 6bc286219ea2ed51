#include "app/signal_stop.h"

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

// Every signal whose default action ends the process and that someone may send (a hung-up
// login, a quit key, a stray kill): each must end the daemon with its outputs at rest.
struct StopSignal {
    int signo;
    const char* name;
};
constexpr StopSignal kStopSignals[] = {
    {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"},
    {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
};

const char* signal_name(int signo)
{
    for (const StopSignal& s : kStopSignals) {
        if (s.signo == signo)
            return s.name;
    }
    return "?";
}

extern "C" void on_stop_signal(int signo)
{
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
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const StopSignal& s : kStopSignals)
        sigaction(s.signo, &sa, nullptr);
    // A file grown past its limit then fails its write, which the writer handles, instead
    // of ending the process mid-drive.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
    return 0;
}
