// Running other programs. The board backend runs them; the sim backend records them in
// the trace ("shell" with the exact text, "exec" with the argv), runs nothing and reports
// success (status 0, a pipe that yields what sim::set_shell_output gave, by default
// nothing); with SimOptions::shell_fail every shell command (run_shell, close_shell_pipe)
// reports exit code 1 (wait status 256).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// As system(3) (/bin/sh -c, the raw wait status, 127 as exit code when the shell cannot
// run, -1 when fork failed), but the caller's signal dispositions stay as they are while
// it runs; the command starts with default dispositions and an empty signal mask.
int run_shell(const char* command);

// popen(command, "r") and pclose.
FILE* open_shell_pipe(const char* command);
int close_shell_pipe(FILE* pipe);

// fork + execv(argv[0], argv), not waited for. In the child a failed exec prints
// exec_fail_message with the error text (perror) and ends with status 1. The child is
// reaped without the caller. Returns 0 when started, -1 when fork failed (errno set).
int spawn(const std::vector<std::string>& argv, const char* exec_fail_message);

// fork + execv, waited for: the raw wait status, or -1 when fork failed.
int run_argv(const std::vector<std::string>& argv);

}  // namespace platform
