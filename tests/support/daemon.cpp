/*
 * Runs the daemon as a child process in an environment built from three layers, with its output
 * sent to files that the text readers load afresh on each call. wait_exit() is where a finished
 * child is normally reaped; it records the result in status_, and the other methods consult that
 * before they use the pid.
 */
#include "support/daemon.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "support/count.h"
#include "support/poll.h"
#include "support/spawn.h"

extern char** environ;

namespace {

// NAME of a NAME=value entry.
std::string env_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Replaces in place, so a name appears once and the last entry put wins.
void put_env(std::vector<std::string>& env, const std::string& entry)
{
    const std::string name = env_name(entry);
    for (std::string& e : env) {
        if (env_name(e) == name) {
            e = entry;
            return;
        }
    }
    env.push_back(entry);
}

}  // namespace

// Binding to port 0 lets the kernel choose a free port, which getsockname() then reads back. The
// socket never listens and is closed at once.
int DaemonProcess::closed_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// trace_path_ is built from own_, so own_ must stay declared before it in the class.
DaemonProcess::DaemonProcess(std::string root, std::vector<std::string> extra_env, std::vector<std::string> args)
    : root_(std::move(root)), trace_path_(own_.file("trace.jsonl"))
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "RCNODE_", 7) != 0)
            env.emplace_back(*e);
    }
    const std::string port = std::to_string(closed_port());
    for (const std::string& entry : {
             "RCNODE_ROOT=" + root_,
             std::string("RCNODE_BACKEND=sim"),
             "RCNODE_SIM_TRACE=" + trace_path_,
             std::string("RCNODE_STARTUP_PAUSE_S=0"),
             std::string("RCNODE_THREAD_DELAY_S=0"),
             std::string("RCNODE_TELEMETRY_DELAY_S=0"),
             "RCNODE_THERMAL_PATH=" + own_.file("thermal"),
             "RCNODE_SETTINGS_URL=http://127.0.0.1:" + port + "/config",
             std::string("RCNODE_SETTINGS_TIMEOUT_S=2"),
             std::string("RCNODE_MQTT_HOST=127.0.0.1"),
             "RCNODE_MQTT_PORT=" + port,
             "RCNODE_CAMERA_URL=http://127.0.0.1:" + port + "/?dev=",
         })
        put_env(env, entry);
    // Must follow the defaults, so that a test's entry replaces the one of the same name.
    for (const std::string& entry : extra_env)
        put_env(env, entry);
    // Another build of the daemon, for a benchmark of before against after.
    const char* other = std::getenv("RCNODE_BENCH_BINARY");
    // An empty variable counts as unset.
    const std::string binary = other && *other ? other : RCNODE_BINARY;
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn_program(binary, argv, &env, {own_.file("stdout"), own_.file("stderr")});
}

DaemonProcess::~DaemonProcess()
{
    // With status_ set the child is already reaped and its pid may belong to another process, so
    // no signal is sent; signal() keeps to the same rule.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout)
{
    if (status_ || pid_ <= 0)
        return status_;
    int st = 0;
    pid_t r = 0;
    // waitpid() gives 0 while the child runs, its pid once it has ended and -1 on an error; the
    // last two both end the polling, but only the pid sets a status.
    poll_until([&] { return (r = waitpid(pid_, &st, WNOHANG)) != 0; }, timeout);
    // An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
    if (r == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
}

// Asks through wait_exit(), so noticing the end also reaps the child and keeps its status.
bool DaemonProcess::running() { return pid_ > 0 && !wait_exit(std::chrono::milliseconds(0)); }

void DaemonProcess::signal(int signo) const
{
    if (pid_ > 0 && !status_)
        kill(pid_, signo);
}

std::string DaemonProcess::stdout_text() const { return read_file(own_.file("stdout")); }
std::string DaemonProcess::stderr_text() const { return read_file(own_.file("stderr")); }
std::string DaemonProcess::log_text() const { return read_file(root_ + "/log/log.log"); }

bool DaemonProcess::wait_for_log(std::string_view text, std::chrono::milliseconds timeout) const
{
    return poll_until([&] { return log_text().find(text) != std::string::npos; }, timeout);
}

int DaemonProcess::log_count(std::string_view text) const { return lines_with(log_text(), text); }
