// Running other programs: for real on the board, recorded in the trace on sim.
#include "platform/command.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/backend.h"
#include "platform/detail.h"
#include "platform/sim.h"

namespace platform {
namespace {

std::atomic<bool> sim_runs_commands{false};

bool on_board() { return active_backend() == Backend::Board || sim_runs_commands.load(); }

void trace_shell(const char* command) { detail::TraceLine("shell").str("command", command ? command : "").emit(); }

void trace_exec(const std::vector<std::string>& argv) { detail::TraceLine("exec").strs("argv", argv).emit(); }

std::vector<char*> c_argv(const std::vector<std::string>& argv)
{
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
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

int run_shell(const char* command)
{
    if (on_board())
        return std::system(command);
    trace_shell(command);
    return 0;
}

FILE* open_shell_pipe(const char* command)
{
    if (on_board())
        return ::popen(command, "r");
    trace_shell(command);
    return std::fopen("/dev/null", "re");
}

int close_shell_pipe(FILE* pipe)
{
    if (!pipe) {
        errno = EINVAL;
        return -1;
    }
    if (on_board())
        return ::pclose(pipe);
    std::fclose(pipe);
    return 0;
}

// Double fork: the intermediate child exits at once and is reaped here, so the program
// is adopted by init and never lingers as a zombie of the daemon.
int spawn(const std::vector<std::string>& argv, const char* exec_fail_message)
{
    if (!on_board()) {
        trace_exec(argv);
        return 0;
    }
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args = c_argv(argv);  // built before fork: no allocation in the child
    pid_t middle = ::fork();
    if (middle < 0)
        return -1;
    if (middle == 0) {
        pid_t child = ::fork();
        if (child < 0)
            ::_exit(1);
        if (child > 0)
            ::_exit(0);
        ::execv(args[0], args.data());
        std::perror(exec_fail_message ? exec_fail_message : "execv");
        ::_exit(1);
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
    if (!on_board()) {
        trace_exec(argv);
        return 0;
    }
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args = c_argv(argv);
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        ::execv(args[0], args.data());
        std::perror("execv");
        ::_exit(127);
    }
    return wait_child(pid);
}

}  // namespace platform

namespace sim {

void run_commands(bool on) { platform::sim_runs_commands.store(on); }

}  // namespace sim
