// The real daemon (build/rcnode) as a child process, for tests that run it whole.
//
//   TempDir root;  root.write("Deviceld.txt", "RC010100000001\n");
//   DaemonProcess d(root.path(), {"RCNODE_STARTUP_PAUSE_S=1"});
//   ASSERT_TRUE(d.wait_for_log("程序初始化成功", 5s));
//   d.signal(SIGTERM);
//   EXPECT_EQ(d.wait_exit(5s), 0);
//
// The child gets the test's environment without any RCNODE_* variable, then these
// defaults, then the extra "NAME=value" entries (an entry replaces a default of the same
// name): RCNODE_ROOT=<root>, RCNODE_BACKEND=sim, RCNODE_SIM_TRACE=<own dir>/trace.jsonl,
// RCNODE_STARTUP_PAUSE_S=0, RCNODE_THREAD_DELAY_S=0, RCNODE_TELEMETRY_DELAY_S=0,
// RCNODE_THERMAL_PATH=<own dir>/thermal, and a settings service, broker and camera
// page on a loopback port that nothing listens on (RCNODE_SETTINGS_TIMEOUT_S=2).
// RCNODE_BENCH_BINARY, when set, names the binary to run instead of build/rcnode.
// Standard output and error go to files of the fixture's own temporary directory,
// which is not the root (a test may point the root at a directory that does not exist).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/tempdir.h"
#include "support/trace.h"

class DaemonProcess {
public:
    DaemonProcess(std::string root, std::vector<std::string> extra_env = {}, std::vector<std::string> args = {});
    // A daemon still running is killed (SIGKILL) and reaped.
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The exit status once the process has ended (128 + n after signal n), or nothing
    // when it is still running at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();
    void signal(int signo) const;

    std::string stdout_text() const;
    std::string stderr_text() const;
    // <root>/log/log.log
    std::string log_text() const;
    // True once the log holds the text (or the deadline passed: false).
    bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout) const;
    // The count of log lines holding the text.
    int log_count(std::string_view text) const;

    const std::string& trace_path() const { return trace_path_; }
    std::vector<TraceEvent> trace() const { return read_trace(trace_path_); }
    bool wait_for_trace(const std::function<bool(const std::vector<TraceEvent>&)>& pred,
                        std::chrono::milliseconds timeout) const
    {
        return ::wait_for_trace(trace_path_, pred, timeout);
    }

    // A loopback TCP port that nothing listens on.
    static int closed_port();

private:
    TempDir own_;
    std::string root_;
    std::string trace_path_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};
