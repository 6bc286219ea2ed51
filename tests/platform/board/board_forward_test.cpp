// The board backend: GPIO calls reach the board's library with their arguments, and the
// I2C and command seams use the real system calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/backend.h"
#include "platform/command.h"
#include "platform/gpio.h"
#include "platform/i2c.h"
#include "platform/sim.h"
#include "support/poll.h"
#include "support/tempdir.h"
#include "support/trace.h"
#include "wiringpi_standin.h"

namespace {

using Strings = std::vector<std::string>;

// Each test here runs with the board backend active while a sim trace file is open, so SetUp and
// TearDown together prove for every test that no call leaked to the sim.
class Board : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A sim trace is open: nothing on the board backend may write to it.
        platform::SimOptions o;
        o.trace_path = dir.file("trace.jsonl");
        sim::reset(o);
        ASSERT_TRUE(platform::board_available());
        ASSERT_EQ(platform::select_backend(platform::Backend::Board), 0);
        ASSERT_EQ(platform::active_backend(), platform::Backend::Board);
        wpi_standin_take();
    }
    void TearDown() override
    {
        // Checked before the backend goes back to Sim, which tests later in the same process
        // expect to find active.
        EXPECT_TRUE(read_trace(dir.file("trace.jsonl")).empty());
        platform::select_backend(platform::Backend::Sim);
    }

    // Waits until the file has content, for output of a process not waited for.
    std::string wait_for_content(const std::string& path)
    {
        std::string s;
        // Each poll overwrites s, so the last read is what returns. After ten seconds without
        // content the result is an empty string, which callers must check.
        poll_until([&] { return !(s = read_file(path)).empty(); }, std::chrono::seconds(10));
        return s;
    }

    TempDir dir;
};

TEST_F(Board, EveryGpioCallArrivesWithItsArguments)
{
    pinMode(21, 2);
    digitalWrite(26, 1);
    pwmWrite(2, 75);
    pwmSetClock(21, 480);
    pwmSetRange(2, 1000u);
    softPwmWrite(27, 70);
    EXPECT_EQ(wpi_standin_take(), (Strings{"pinMode(21,2)", "digitalWrite(26,1)", "pwmWrite(2,75)",
                                           "pwmSetClock(21,480)", "pwmSetRange(2,1000)", "softPwmWrite(27,70)"}));
    EXPECT_EQ(sim::pin(21).mode, -1);  // the sim board saw nothing
}

TEST_F(Board, ResultsComeBackFromTheLibrary)
{
    struct {
        // The rows pair success with failure, and 7 shows that a creation result other than 0 or
        // -1 passes through unchanged.
        int setup, read, create;
    } cases[] = {{0, 1, 0}, {-1, 0, -1}, {0, 1, 7}};
    for (auto c : cases) {
        wpi_standin_results(c.setup, c.read, c.create);
        EXPECT_EQ(wiringPiSetup(), c.setup);
        EXPECT_EQ(digitalRead(3), c.read);
        EXPECT_EQ(softPwmCreate(27, 0, 100), c.create);
        EXPECT_EQ(wpi_standin_take(), (Strings{"wiringPiSetup()", "digitalRead(3)", "softPwmCreate(27,0,100)"}));
    }
    wpi_standin_results(0, 0, 0);
}

TEST_F(Board, ShellStatusIsTheRawWaitStatus)
{
    struct {
        const char* command;
        // A wait status holds the exit code in its second byte, so exit 3 gives 3 * 256 = 768.
        // Death by a signal puts the signal number in the low bits, so signal 9 gives plain 9.
        int status;
    } cases[] = {{"true", 0}, {"exit 3", 768}, {"kill -9 $$", 9}};
    for (auto c : cases)
        EXPECT_EQ(platform::run_shell(c.command), c.status) << c.command;
}

TEST_F(Board, ShellPipeYieldsTheOutput)
{
    // The doubled backslashes leave \n for the shell's printf to turn into a newline.
    FILE* p = platform::open_shell_pipe("printf 'one\\ntwo\\n'; exit 2");
    ASSERT_NE(p, nullptr);
    Strings lines;
    char buf[64];
    while (std::fgets(buf, sizeof buf, p))
        lines.emplace_back(buf);
    EXPECT_EQ(lines, (Strings{"one\n", "two\n"}));
    EXPECT_EQ(platform::close_shell_pipe(p), 2 << 8);
}

TEST_F(Board, RunArgvWaitsAndReportsTheStatus)
{
    struct {
        Strings argv;
        // A program that can't be executed ends like a shell's unknown command, with exit code
        // 127, so the status is 127 * 256 = 32512.
        int status;
    } cases[] = {
        {{"/bin/true"}, 0},
        {{"/bin/sh", "-c", "exit 3"}, 768},
        {{"/bin/sh", "-c", "test \"$1\" = 'a b'", "sh", "a b"}, 0},  // arguments reach exec unsplit
        {{"/nonexistent/program"}, 127 << 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::run_argv(c.argv), c.status) << c.argv[0];
    // With no program to start there is no wait status, hence -1.
    EXPECT_EQ(platform::run_argv({}), -1);
}

TEST_F(Board, SpawnLeavesNoChildToReap)
{
    std::string out = dir.file("pid");
    ASSERT_EQ(platform::spawn({"/bin/sh", "-c", "echo $PPID > " + out}, "spawn"), 0);
    // The intermediate child is already reaped and the program is not our child.
    int status;
    // With WNOHANG a running child would give 0 and a finished one its pid. Only a process with no
    // children at all gets -1 with ECHILD.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    std::string ppid = wait_for_content(out);
    ASSERT_FALSE(ppid.empty());
    EXPECT_NE(std::stol(ppid), static_cast<long>(::getpid()));
}

TEST_F(Board, SpawnReportsAFailedExecWithTheMessage)
{
    std::string err = dir.file("stderr");
    // The child inherits descriptor 2, so it must point at the file before the spawn and be
    // restored before later assertions print.
    int saved = ::dup(2);
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 2);
    int rc = platform::spawn({"/nonexistent/browser"}, "启动失败");
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    // The caller sees success even though the exec failed; only the text on standard error tells
    // of it.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(wait_for_content(err), "启动失败: No such file or directory\n");
}

TEST_F(Board, I2cUsesTheRealDevice)
{
    errno = 0;
    EXPECT_EQ(platform::i2c_open("/nonexistent/i2c-2", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);

    dir.write("notadevice", "");
    // A plain file opens and takes writes but refuses the slave ioctl, which shows that each seam
    // reaches its system call.
    int fd = platform::i2c_open(dir.file("notadevice").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform::i2c_select_slave(fd, 0x40), -1);  // I2C_SLAVE on a plain file
    EXPECT_EQ(errno, ENOTTY);
    unsigned char reg = 0x02;
    EXPECT_EQ(platform::i2c_write(fd, &reg, 1), 1);
    EXPECT_EQ(platform::i2c_close_fd(fd), 0);
    // The descriptor number is already free, so the kernel itself refuses the second close.
    EXPECT_EQ(platform::i2c_close_fd(fd), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(read_file(dir.file("notadevice")), "\x02");
}

}  // namespace
