// The board backend: the board's wiringPi library opened at run time, the GPIO calls
// reaching it with their arguments; a library that is missing or lacks a call; and the
// I2C and command seams on the real system calls.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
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
#include "support/daemon.h"
#include "support/poll.h"
#include "support/tempdir.h"
#include "support/trace.h"
#include "wiringpi_standin.h"

using namespace std::chrono_literals;

namespace {

using Strings = std::vector<std::string>;

// Splits at newlines and drops them. A closing newline adds no empty entry and empty text gives an
// empty vector, so "pinMode(21,2)\n" becomes one element.
Strings lines_of(const std::string& text)
{
    Strings lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The stand-in's own calls, from the copy the backend opened.
template <typename Fn>
Fn standin_call(const char* name)
{
    // RTLD_NOLOAD yields a handle only when the library is already in the process. A fresh load is
    // thus impossible here, and the functions found share their record with the calls the backend
    // makes. If nothing has loaded it, the caller gets null.
    void* handle = ::dlopen(WPI_STANDIN_LIB, RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return nullptr;
    // The dlclose that follows gives back only the reference taken above. The address stays usable
    // as long as the backend keeps the library open.
    void* address = ::dlsym(handle, name);
    ::dlclose(handle);
    return reinterpret_cast<Fn>(address);
}

class Board : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A sim trace is open: nothing on the board backend may write to it.
        platform::SimOptions o;
        o.trace_path = dir.file("trace.jsonl");
        sim::reset(o);
        std::string why;
        // Loading has to come before selecting, because the board backend is refused while no
        // library is bound. On failure, why carries the reason into the test output.
        ASSERT_EQ(platform::board_load(WPI_STANDIN_LIB, why), 0) << why;
        ASSERT_TRUE(platform::board_available());
        ASSERT_EQ(platform::select_backend(platform::Backend::Board), 0);
        ASSERT_EQ(platform::active_backend(), platform::Backend::Board);
        take_ = standin_call<WpiStandinTake>("wpi_standin_take");
        results_ = standin_call<WpiStandinResults>("wpi_standin_results");
        // A null here means the lookup did not find the loaded copy or the function; without this
        // stop the next line would call through null.
        ASSERT_TRUE(take_ && results_);
        // Empties the record left by earlier tests, since the library and its memory outlive a
        // single test.
        take_();
    }
    void TearDown() override
    {
        EXPECT_TRUE(read_trace(dir.file("trace.jsonl")).empty());
        // Later tests, such as the refusal test below, expect Sim to be active when they start.
        platform::select_backend(platform::Backend::Sim);
    }

    // The returned text is valid only until the next take, so it is split into separate strings at
    // once.
    Strings wpi_standin_take() { return lines_of(take_()); }
    void wpi_standin_results(int setup, int digital_read, int soft_pwm_create)
    {
        results_(setup, digital_read, soft_pwm_create);
    }

    // Waits until the file has content, for output of a process not waited for.
    std::string wait_for_content(const std::string& path)
    {
        std::string s;
        // Reading and testing happen in one step, so the content that ended the wait is the
        // content returned; a timeout returns an empty string.
        poll_until([&] { return !(s = read_file(path)).empty(); }, std::chrono::seconds(10));
        return s;
    }

    TempDir dir;
    // Both pointers are set in SetUp, once the library is loaded, and belong to that library.
    WpiStandinTake take_ = nullptr;
    WpiStandinResults results_ = nullptr;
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
    // A pin the sim has not touched reports mode -1, so a pinMode that also reached the sim would
    // show as 2.
    EXPECT_EQ(sim::pin(21).mode, -1);  // the sim board saw nothing
}

TEST_F(Board, ResultsComeBackFromTheLibrary)
{
    struct {
        int setup, read, create;
    } cases[] = {{0, 1, 0}, {-1, 0, -1}, {0, 1, 7}};
    for (auto c : cases) {
        // The results are set before the calls because each call reads them at the moment it
        // returns.
        wpi_standin_results(c.setup, c.read, c.create);
        EXPECT_EQ(wiringPiSetup(), c.setup);
        EXPECT_EQ(digitalRead(3), c.read);
        EXPECT_EQ(softPwmCreate(27, 0, 100), c.create);
        EXPECT_EQ(wpi_standin_take(), (Strings{"wiringPiSetup()", "digitalRead(3)", "softPwmCreate(27,0,100)"}));
    }
    // Puts back the starting values, which the loaded library would otherwise carry into the next
    // test.
    wpi_standin_results(0, 0, 0);
}

TEST_F(Board, ShellStatusIsTheRawWaitStatus)
{
    struct {
        const char* command;
        // These are statuses as waitpid gives them, not exit codes: 768 is 3 shifted left by eight
        // bits, while 9 is the bare number of the killing signal.
        int status;
    } cases[] = {{"true", 0}, {"exit 3", 768}, {"kill -9 $$", 9}};
    for (auto c : cases)
        EXPECT_EQ(platform::run_shell(c.command), c.status) << c.command;
}

TEST_F(Board, ShellPipeYieldsTheOutput)
{
    FILE* p = platform::open_shell_pipe("printf 'one\\ntwo\\n'; exit 2");
    ASSERT_NE(p, nullptr);
    Strings lines;
    char buf[64];
    // fgets keeps the newline and stops after it, so each entry is one line with its end.
    while (std::fgets(buf, sizeof buf, p))
        lines.emplace_back(buf);
    EXPECT_EQ(lines, (Strings{"one\n", "two\n"}));
    // The exit code of the piped command appears only at close, as 2 * 256 = 512.
    EXPECT_EQ(platform::close_shell_pipe(p), 2 << 8);
}

TEST_F(Board, RunArgvWaitsAndReportsTheStatus)
{
    struct {
        Strings argv;
        // In the third row "sh" becomes $0 and "a b" becomes $1. The test command succeeds only if
        // the space did not split the argument.
        int status;
    } cases[] = {
        {{"/bin/true"}, 0},
        {{"/bin/sh", "-c", "exit 3"}, 768},
        {{"/bin/sh", "-c", "test \"$1\" = 'a b'", "sh", "a b"}, 0},  // arguments reach exec unsplit
        {{"/nonexistent/program"}, 127 << 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::run_argv(c.argv), c.status) << c.argv[0];
    EXPECT_EQ(platform::run_argv({}), -1);
}

TEST_F(Board, SpawnLeavesNoChildToReap)
{
    std::string out = dir.file("pid");
    // The shell writes its parent's pid to the file. spawn does not wait for the program, so the
    // file may still be missing when it returns.
    ASSERT_EQ(platform::spawn({"/bin/sh", "-c", "echo $PPID > " + out}, "spawn"), 0);
    // The intermediate child is already reaped and the program is not our child.
    int status;
    // Any child left over, running or finished, would make this return something other than -1.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    std::string ppid = wait_for_content(out);
    ASSERT_FALSE(ppid.empty());
    EXPECT_NE(std::stol(ppid), static_cast<long>(::getpid()));
}

TEST_F(Board, SpawnReportsAFailedExecWithTheMessage)
{
    std::string err = dir.file("stderr");
    // Keeps the real standard error reachable while descriptor 2 points at the file for the child
    // to inherit.
    int saved = ::dup(2);
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 2);
    int rc = platform::spawn({"/nonexistent/browser"}, "启动失败");
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    EXPECT_EQ(rc, 0);
    // The message is followed by the system's text for the exec error, in the form perror uses. It
    // arrives after spawn has returned, hence the wait.
    EXPECT_EQ(wait_for_content(err), "启动失败: No such file or directory\n");
}

TEST_F(Board, I2cUsesTheRealDevice)
{
    // Cleared so that the ENOENT below must come from this open.
    errno = 0;
    EXPECT_EQ(platform::i2c_open("/nonexistent/i2c-2", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);

    dir.write("notadevice", "");
    int fd = platform::i2c_open(dir.file("notadevice").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform::i2c_select_slave(fd, 0x40), -1);  // I2C_SLAVE on a plain file
    EXPECT_EQ(errno, ENOTTY);
    unsigned char reg = 0x02;
    EXPECT_EQ(platform::i2c_write(fd, &reg, 1), 1);
    EXPECT_EQ(platform::i2c_close_fd(fd), 0);
    EXPECT_EQ(platform::i2c_close_fd(fd), -1);
    EXPECT_EQ(errno, EBADF);
    // The single byte written, 0x02, is in the file, so the write went to the real descriptor.
    EXPECT_EQ(read_file(dir.file("notadevice")), "\x02");
}

// Each row must fail to load with a reason that starts with the library's path, and none may
// change what was bound before.
TEST(BoardLibrary, LoadRefusesALibraryThatIsMissingOrLacksACall)
{
    TempDir dir;
    dir.write("libnotelf.so", "not a library\n");
    const bool before = platform::board_available();
    struct {
        std::string library;
        std::string why;  // the reason, after the library's name
    } cases[] = {
        {dir.file("absent/libwiringPi.so"), ": cannot open shared object file: No such file or directory"},
        {WPI_STANDIN_NOSOFT_LIB, " has no function softPwmWrite"},
        {dir.file("libnotelf.so"), ":"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(platform::board_load(c.library, why), -1) << c.library;
        // rfind with start position 0 can match only at the beginning, so a result of 0 means that
        // why starts with the expected text; anything after it is allowed.
        EXPECT_EQ(why.rfind(c.library + c.why, 0), 0u) << why;
    }
    // A refused library binds nothing: the board stays as unavailable as it was.
    EXPECT_EQ(platform::board_available(), before);
    // Selecting the board can be expected to fail only if no earlier load succeeded.
    if (!before) {
        EXPECT_EQ(platform::select_backend(platform::Backend::Board), -1);
    }
    EXPECT_EQ(platform::active_backend(), platform::Backend::Sim);
}

// The daemon picks its backend by the library: `rcnode --rest` of a car on each.
TEST(BoardDaemon, BackendFollowsTheLibrary)
{
    const std::string missing = "/nonexistent/libwiringPi.so";
    // With no backend named, an unusable library means a message and a run on the sim with status
    // 0. With "board" named, the same library ends the daemon with status 64. Naming "sim" ignores
    // a usable library.
    struct {
        const char* backend;  // RCNODE_BACKEND, "" unset
        std::string library;
        int status;
        std::string err;  // in standard error; "" none
        bool on_board;  // the calls reached the stand-in, else the sim trace
    } cases[] = {
        {"", WPI_STANDIN_LIB, 0, "", true},
        {"board", WPI_STANDIN_LIB, 0, "", true},
        {"", missing,
         0, "rcnode: the wiringPi library did not load (" + missing +
                ": cannot open shared object file: No such file or directory): running on the simulated board "
                "(sim backend)\n",
         false},
        {"", WPI_STANDIN_NOSOFT_LIB, 0, std::string(WPI_STANDIN_NOSOFT_LIB) + " has no function softPwmWrite", false},
        {"board", missing, 64, "rcnode: bad setting RCNODE_BACKEND=board: the wiringPi library did not load: " + missing,
         false},
        {"board", WPI_STANDIN_NOSOFT_LIB, 64,
         std::string("RCNODE_BACKEND=board: the wiringPi library did not load: ") + WPI_STANDIN_NOSOFT_LIB +
             " has no function softPwmWrite\n",
         false},
        {"sim", WPI_STANDIN_LIB, 0, "", false},  // the sim asks for no library
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.backend) + " " + c.library);
        TempDir root;
        root.write("Deviceld.txt", "RC010100000001\n");
        const std::string calls = root.file("calls");
        DaemonProcess rest(root.path(),
                           {std::string("RCNODE_BACKEND=") + c.backend, "RCNODE_WIRINGPI_LIB=" + c.library,
                            "WIRINGPI_STANDIN_LOG=" + calls},
                           {"--rest"});
        // Both records are read only after the process has ended, so neither can still be growing.
        ASSERT_EQ(rest.wait_exit(10s), c.status) << rest.stderr_text();
        // Rows without an expected message demand complete silence; the others look for a
        // fragment, so text around it is allowed.
        if (c.err.empty())
            EXPECT_EQ(rest.stderr_text(), "");
        else
            EXPECT_NE(rest.stderr_text().find(c.err), std::string::npos) << rest.stderr_text();
        const Strings board = lines_of(read_file(calls));
        const std::vector<TraceEvent> sim = rest.trace();
        // A rejected setting must stop the daemon before it touches either board.
        if (c.status != 0) {
            EXPECT_TRUE(board.empty() && sim.empty());
        } else if (c.on_board) {
            ASSERT_FALSE(board.empty());
            // Setup has to be the first call to reach the library, ahead of any pin call.
            EXPECT_EQ(board.front(), "wiringPiSetup()");
            // Car 0101 at rest: both hardware PWM channels at the neutral pulse.
            for (const char* call : {"pwmWrite(21,75)", "pwmWrite(2,75)"})
                EXPECT_NE(std::find(board.begin(), board.end(), call), board.end()) << call;
            EXPECT_TRUE(sim.empty());
        } else {
            EXPECT_TRUE(board.empty());
            ASSERT_FALSE(sim.empty());
            // The sim run must start with the same setup call, now seen in its trace.
            EXPECT_EQ(trace_compact(sim.front()), "wiringPiSetup()");
        }
    }
}

}  // namespace
