// Running build/rcnode-console as a child, with the test's environment minus every
// RCNODE_* variable, plus the given "NAME=value" entries.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct ConsoleRun {
    int status = -1;  // exit status; -1 when it was still running at the deadline (then killed)
    std::string out, err;
    double seconds = 0;  // how long it ran
};

// Any program, found by path, with the same environment.
ConsoleRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const std::vector<std::string>& env,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));

ConsoleRun run_console(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The environment for such a child, as NAME=value entries.
std::vector<std::string> console_env(const std::vector<std::string>& extra);
