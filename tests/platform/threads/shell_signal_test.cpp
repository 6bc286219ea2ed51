// Shell commands run for real: the daemon's signal handling stays as it is while one runs
// (the browser runs for the daemon's whole life), and the command starts clean.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/command.h"
#include "platform/sim.h"
#include "support/poll.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace {

std::atomic<int> g_caught{0};

extern "C" void note_signal(int signo) { g_caught.store(signo); }

class RealShell : public ::testing::Test {
protected:
    void SetUp() override { sim::run_commands(true); }
    void TearDown() override { sim::run_commands(false); }
    TempDir dir;
};

class SignalDuringShell : public RealShell, public ::testing::WithParamInterface<int> {};

// system(3) ignores SIGINT and SIGQUIT in the caller until the command ends.
TEST_P(SignalDuringShell, ReachesItsHandlerAtOnce)
{
    const int signo = GetParam();
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(signo, &sa, &old), 0);
    g_caught.store(0);

    // A stand-in for the browser: says its pid, then sleeps far longer than the test.
    const std::string pid_file = dir.file("pid");
    const std::string command = "echo $$ >'" + pid_file + ".tmp' && mv '" + pid_file + ".tmp' '" + pid_file +
                                "' && exec sleep 30";
    std::atomic<int> status{-2};
    std::thread runner([&] { status.store(platform::run_shell(command.c_str())); });
    ASSERT_TRUE(poll_until([&] { return dir.exists("pid"); }, 10s));

    kill(getpid(), signo);
    const bool caught = poll_until([&] { return g_caught.load() == signo; }, 2s);
    EXPECT_TRUE(caught) << "the signal waited for the command";
    EXPECT_EQ(status.load(), -2) << "the command ended early";

    const pid_t child = static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()));
    ASSERT_GT(child, 0);
    kill(child, SIGTERM);
    runner.join();
    // The raw wait status, as system(3) gives it.
    EXPECT_TRUE(WIFSIGNALED(status.load()) && WTERMSIG(status.load()) == SIGTERM) << status.load();
    sigaction(signo, &old, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringShell, ::testing::Values(SIGINT, SIGQUIT),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGQUIT"); });

// Whatever the daemon ignores or blocks, the command starts with default dispositions
// and an empty mask (an ignored signal would stay ignored in the browser for good).
TEST_F(RealShell, CommandStartsWithDefaultSignalsAndAnEmptyMask)
{
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
    sigset_t block;
    sigset_t old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

    const std::string out = dir.file("status");
    const std::string command = "grep -E '^Sig(Blk|Ign):' /proc/self/status >'" + out + "'";
    const int status = platform::run_shell(command.c_str());
    const std::string shell_signals = read_file(out);
    // A program started without a shell starts as clean.
    const int argv_status = platform::run_argv({"/bin/sh", "-c", command});
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_EQ(status, 0);
    EXPECT_EQ(shell_signals, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_EQ(argv_status, 0);
    EXPECT_EQ(read_file(out), shell_signals) << "run_argv";
}

// A signal handled while the command runs interrupts the wait, not the command: its
// status still comes back.
TEST_F(RealShell, AHandledSignalDoesNotEndTheWait)
{
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = note_signal;  // no SA_RESTART: the wait sees EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    g_caught.store(0);

    const std::string started = dir.file("started");
    const std::string go = dir.file("go");
    // It ends by itself once the folder is gone, should the wait have been left early.
    const std::string command = "touch '" + started + "'; while [ ! -e '" + go + "' ]; do [ -e '" + started +
                                "' ] || exit 9; sleep 0.01; done; exit 3";
    std::atomic<int> status{-2};
    std::thread runner([&] { status.store(platform::run_shell(command.c_str())); });
    ASSERT_TRUE(poll_until([&] { return dir.exists("started"); }, 10s));
    // Several, spaced out: at least one lands while the runner waits.
    for (int i = 0; i < 5; ++i) {
        pthread_kill(runner.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(poll_until([&] { return g_caught.load() == SIGUSR1; }, 2s));
    dir.write("go", "");
    runner.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(WIFEXITED(status.load()) && WEXITSTATUS(status.load()) == 3) << status.load();
}

// The same wait statuses as system(3): success, an exit code, a missing program, a signal.
TEST_F(RealShell, StatusesAreThoseOfSystem)
{
    for (const char* command : {"true", "exit 3", "no-such-program-rcnode 2>/dev/null", "kill -TERM $$"}) {
        const int expected = std::system(command);
        EXPECT_EQ(platform::run_shell(command), expected) << command;
    }
    // A command that starts with a dash is the command, not an option of the shell.
    EXPECT_EQ(platform::run_shell("-rcnode-leading-dash 2>/dev/null"), 127 << 8);
}

}  // namespace
