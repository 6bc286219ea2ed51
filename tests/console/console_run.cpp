#include "console_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

#include "support/poll.h"
#include "support/tempdir.h"

extern char** environ;

std::vector<std::string> console_env(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "RCNODE_", 7) != 0)
            env.emplace_back(*e);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

ConsoleRun run_console(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       std::chrono::milliseconds timeout)
{
    return run_program(RCNODE_CONSOLE_BINARY, args, env, timeout);
}

ConsoleRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, std::chrono::milliseconds timeout)
{
    TempDir dir;
    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = console_env(env);
    std::vector<char*> envp;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ConsoleRun run;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid > 0) {
        int st = 0;
        pid_t r = 0;
        poll_until([&] { return (r = waitpid(pid, &st, WNOHANG)) != 0; }, timeout);
        if (r == pid) {
            run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        } else {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.out = read_file(dir.file("out"));
    run.err = read_file(dir.file("err"));
    return run;
}
