// What the dashboard's tests share: a program beside the test, the dashboard's printed
// port, a client with the token, the event stream as a page gets it.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console_run.h"
#include "support/poll.h"
#include "support/spawn.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace webtest {

inline constexpr const char* kToken = "t0k3n-for-the-tests";

// A program that runs beside the test, its output in files; SIGTERM at the end.
class Child {
public:
    Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::vector<std::string> env_text = console_env(env);
        pid_ = spawn_program(path, argv, &env_text, {dir_.file("out"), dir_.file("err")});
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::string output() const { return dir_.read("out") + dir_.read("err"); }
    std::string out() const { return dir_.read("out"); }
    // SIGTERM and the exit status, or nothing when it did not end in time.
    std::optional<int> stop(std::chrono::milliseconds timeout)
    {
        if (pid_ <= 0)
            return std::nullopt;
        kill(pid_, SIGTERM);
        int st = 0;
        pid_t r = 0;
        poll_until([&] { return (r = waitpid(pid_, &st, WNOHANG)) != 0; }, timeout, 20ms);
        if (r != pid_)
            return std::nullopt;
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    // "running", or how it ended (the status stays to be reaped), for a failure's message.
    std::string state() const
    {
        siginfo_t info{};
        if (pid_ <= 0 || waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return "not started";
        if (info.si_pid == 0)
            return "running";
        return (info.si_code == CLD_EXITED ? "exited with status " : "killed by signal ") + std::to_string(info.si_status);
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
};

// The port the dashboard printed it listens on, 0 until it has.
inline int dashboard_port(const Child& web)
{
    const std::string out = web.out();
    const std::string mark = "dashboard: http://127.0.0.1:";
    size_t at = out.find(mark);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + mark.size());
}

inline int wait_for_port(const Child& web)
{
    int port = 0;
    poll_until([&] { return (port = dashboard_port(web)) > 0; }, 10s, 20ms);
    return port;
}

// A client of the dashboard that carries its token.
inline std::unique_ptr<httplib::Client> dashboard_client(int port)
{
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_default_headers({{"Authorization", std::string("Bearer ") + kToken}});
    return c;
}

// The dashboard's event stream as a page gets it, until `done` holds of what came (the
// outputs come every second: the check runs at least that often) or the time is up.
inline std::string read_events(int port, const std::function<bool(const std::string&)>& done, std::chrono::seconds timeout)
{
    std::unique_ptr<httplib::Client> c = dashboard_client(port);
    c->set_read_timeout(timeout.count(), 0);
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string got;
    c->Get("/events", [&](const char* data, size_t n) {
        got.append(data, n);
        return !done(got) && std::chrono::steady_clock::now() < end;
    });
    return got;
}

inline auto has(const std::string& part)
{
    return [part](const std::string& text) { return text.find(part) != std::string::npos; };
}

inline httplib::Result post(httplib::Client& c, const std::string& body, const char* type = "application/json")
{
    return c.Post("/api/command", body, type);
}

}  // namespace webtest

using namespace webtest;
