/*
 * Starts a child with its output sent to files, by turning the argument and environment strings
 * into null-ended pointer arrays for posix_spawnp and handing back the pid without waiting for the
 * child.
 */
#include "support/spawn.h"

#include <fcntl.h>
#include <spawn.h>

extern char** environ;

namespace {

// The result points into texts, which must outlive it and not be changed meanwhile; the closing
// null marks the end of the array.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (std::string& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

pid_t spawn_program(const std::string& file, const std::vector<std::string>& argv, const std::vector<std::string>* env,
                    const SpawnFiles& files, int* error)
{
    // Copied because the pointers must be to writable char, which the const argv cannot give.
    std::vector<std::string> argv_text = argv;
    std::vector<char*> args = pointers(argv_text);
    std::vector<std::string> env_text = env ? *env : std::vector<std::string>{};
    std::vector<char*> envp = pointers(env_text);
    const int mode = O_WRONLY | O_CREAT | (files.append ? O_APPEND : O_TRUNC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (files.null_stdin)
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, files.out.c_str(), mode, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, files.err.c_str(), mode, 0600);
    pid_t pid = -1;
    // posix_spawnp returns its error number instead of setting errno, so err is what the caller
    // gets.
    const int err = posix_spawnp(&pid, file.c_str(), &fa, nullptr, args.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    if (error)
        *error = err;
    return err == 0 ? pid : -1;
}
