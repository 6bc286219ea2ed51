/*
 * Runs a program as a child process and hands back its exit status, its run time and the contents
 * of its two output files. run_console supplies the console's path and goes through run_program,
 * which builds the environment with console_env and reads the files back before their temporary
 * directory goes away.
 */
#include "console_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include "support/poll.h"
#include "support/spawn.h"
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
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> env_text = console_env(env);
    ConsoleRun run;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = spawn_program(path, argv, &env_text, {dir.file("out"), dir.file("err")});
    if (pid > 0) {
        int st = 0;
        pid_t r = 0;
        // With WNOHANG, waitpid gives 0 while the child still runs, so any other result ends the
        // polling.
        poll_until([&] { return (r = waitpid(pid, &st, WNOHANG)) != 0; }, timeout);
        if (r == pid) {
            // A child ended by a signal gets 128 plus its number: SIGKILL (9) gives 137.
            run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        } else {
            kill(pid, SIGKILL);
            // The blocking wait reaps the killed child; status keeps its -1.
            waitpid(pid, &st, 0);
        }
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.out = read_file(dir.file("out"));
    run.err = read_file(dir.file("err"));
    return run;
}
