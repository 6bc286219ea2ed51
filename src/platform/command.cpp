// Running other programs: for real on the board, recorded in the trace on sim.
#include "platform/command.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/backend.h"
#include "platform/detail.h"
#include "platform/sim.h"
#include "platform/sim_state.h"
#include "platform/trace.h"

namespace platform {

namespace detail {
std::atomic<bool> sim_runs_commands{false};
}  // namespace detail

namespace {

using detail::sim_runs_commands;

bool on_board() { return active_backend() == Backend::Board || sim_runs_commands.load(); }

void trace_shell(const char* command)
{
    detail::TraceLine(trace_op::kShell).str("command", command ? command : "").emit();
}

void trace_exec(const std::vector<std::string>& argv) { detail::TraceLine(trace_op::kExec).strs("argv", argv).emit(); }

// The wait status a simulated shell command ends with: exit code 1 when the sim is
// told to fail them.
int sim_shell_status()
{
    detail::SimState& s = detail::sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.options.shell_fail ? 1 << 8 : 0;
}

enum class Forked { Simulated, Failed, Child, Parent };

// The opening spawn and run_argv share: on sim the argv is traced and nothing runs; on
// the board the exec arguments are built (before fork, so that the child allocates
// nothing) and the process forks. An empty argv fails with EINVAL.
Forked fork_for_exec(const std::vector<std::string>& argv, std::vector<char*>& args, pid_t& pid)
{
    if (!on_board()) {
        trace_exec(argv);
        return Forked::Simulated;
    }
    if (argv.empty()) {
        errno = EINVAL;
        return Forked::Failed;
    }
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid = ::fork();
    if (pid < 0)
        return Forked::Failed;
    return pid == 0 ? Forked::Child : Forked::Parent;
}

// In a child before exec: default dispositions and an empty mask, whatever the daemon set
// (its stop handlers, ignored SIGXFSZ, a thread's blocked signals). Only async-signal-safe
// calls: the parent has other threads.
void reset_child_signals()
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int signo = 1; signo < NSIG; ++signo)
        ::sigaction(signo, &dfl, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and gaps
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

// In the child: becomes the program, or says why not and ends with fail_status.
[[noreturn]] void exec_or_exit(std::vector<char*>& args, const char* message, int fail_status)
{
    reset_child_signals();
    ::execv(args[0], args.data());
    std::perror(message);
    ::_exit(fail_status);
}

// Waits for a child, retrying when a signal interrupts the wait.
int wait_child(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

}  // namespace

// As system(3) without what system does to the caller: it ignores SIGINT and SIGQUIT in
// the whole process while the command runs (for the browser, its whole life), so Ctrl-C
// would never reach the safe stop.
int run_shell(const char* command)
{
    if (!on_board()) {
        trace_shell(command);
        return sim_shell_status();
    }
    if (!command)
        return ::access("/bin/sh", X_OK) == 0 ? 1 : 0;  // system(NULL): is there a shell
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        reset_child_signals();
        ::execl("/bin/sh", "sh", "-c", "--", command, static_cast<char*>(nullptr));
        ::_exit(127);  // as system: the shell could not be run
    }
    return wait_child(pid);
}

FILE* open_shell_pipe(const char* command)
{
    if (on_board())
        return ::popen(command, "r");  // NOLINT(cert-env33-c): running it is the job
    trace_shell(command);
    std::string output;
    {
        detail::SimState& s = detail::sim_state();
        std::lock_guard<std::mutex> lock(s.mutex);
        output = s.shell_output;
    }
    if (output.empty())
        return std::fopen("/dev/null", "re");
    // An unnamed file, not a pipe: the whole output is there before the reader starts.
    FILE* f = std::tmpfile();
    if (f && (std::fwrite(output.data(), 1, output.size(), f) != output.size() || std::fseek(f, 0, SEEK_SET) != 0)) {
        (void)std::fclose(f);  // the pipe is refused anyway
        return nullptr;
    }
    return f;
}

int close_shell_pipe(FILE* pipe)
{
    if (!pipe) {
        errno = EINVAL;
        return -1;
    }
    if (on_board())
        return ::pclose(pipe);
    (void)std::fclose(pipe);  // the sim hands out /dev/null for reading: nothing to lose
    return sim_shell_status();
}

// Double fork: the intermediate child exits at once and is reaped here, so the program
// is adopted by init and never lingers as a zombie of the daemon.
int spawn(const std::vector<std::string>& argv, const char* exec_fail_message)
{
    std::vector<char*> args;
    pid_t middle = -1;
    switch (fork_for_exec(argv, args, middle)) {
    case Forked::Simulated: return 0;
    case Forked::Failed: return -1;
    case Forked::Child:
        if (pid_t child = ::fork(); child != 0)
            ::_exit(child < 0 ? 1 : 0);
        exec_or_exit(args, exec_fail_message ? exec_fail_message : "execv", 1);
    case Forked::Parent: break;
    }
    int status = wait_child(middle);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = EAGAIN;  // the second fork failed
        return -1;
    }
    return 0;
}

int run_argv(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    pid_t pid = -1;
    switch (fork_for_exec(argv, args, pid)) {
    case Forked::Simulated: return 0;
    case Forked::Failed: return -1;
    case Forked::Child: exec_or_exit(args, "execv", 127);
    case Forked::Parent: break;
    }
    return wait_child(pid);
}

}  // namespace platform
