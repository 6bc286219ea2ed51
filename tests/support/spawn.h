// Starting a program beside a test, its standard output and error in files.
//
//   pid_t pid = spawn_program(RCNODE_BINARY, {RCNODE_BINARY, "--rest"}, &env, {dir.file("out"), dir.file("err")});
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct SpawnFiles {
    std::string out;  // standard output, created 0600
    std::string err;  // standard error
    bool append = false;  // else truncated
    bool null_stdin = true;  // else the test's own
};

// Runs file (looked up on PATH when it has no '/') with argv (argv[0] included) and env
// (the test's own environment when null). The pid, or -1 with the posix_spawnp error in
// *error.
pid_t spawn_program(const std::string& file, const std::vector<std::string>& argv, const std::vector<std::string>* env,
                    const SpawnFiles& files, int* error = nullptr);
