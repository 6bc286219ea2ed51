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
#include <filesystem>
#include <sys/stat.h>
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

// A folder of the build tree for copies of the stand-in, removed at the end: its own
// folders belong to the tester and only they can write them, as a board's /usr/lib.
class TrustedDir {
public:
    TrustedDir()
    {
        std::string tmpl = std::string(WPI_TRUSTED_DIR) + "/wpi-XXXXXX";
        if (::mkdtemp(tmpl.data()))
            path_ = tmpl;
        ::chmod(path_.c_str(), 0755);
    }
    ~TrustedDir() { std::filesystem::remove_all(path_); }
    TrustedDir(const TrustedDir&) = delete;
    TrustedDir& operator=(const TrustedDir&) = delete;

    // A copy of the stand-in with the mode (and, as root, the owner) given.
    std::string copy(const std::string& name, mode_t mode, uid_t owner) const
    {
        const std::string file = path_ + "/" + name;
        std::filesystem::copy_file(WPI_STANDIN_LIB, file);
        EXPECT_EQ(::chown(file.c_str(), owner, static_cast<gid_t>(-1)), 0) << file;
        EXPECT_EQ(::chmod(file.c_str(), mode), 0) << file;
        return file;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(BoardLibrary, LoadRefusesALibraryThatIsMissingUntrustedOrLacksACall)
{
    TempDir dir;
    TrustedDir trusted;
    ASSERT_FALSE(trusted.path().empty());
    dir.write("libnotelf.so", "not a library\n");
    // A folder anyone can write: whatever the file, someone could have swapped it.
    dir.write("open/libwiringPi.so", read_file(WPI_STANDIN_LIB));
    ::chmod(dir.file("open").c_str(), 0777);
    ::chmod(dir.file("open/libwiringPi.so").c_str(), 0755);
    const bool root = ::geteuid() == 0;
    const uid_t self = ::geteuid();
    const std::string mark = dir.file("loaded");
    ::setenv("WIRINGPI_STANDIN_LOADED", mark.c_str(), 1);
    const bool before = platform::board_available();
    struct {
        std::string library;
        std::string why;  // the reason, after the library's name
        bool opened;  // its code ran: only a library judged fit is opened
    } cases[] = {
        {dir.file("absent/libwiringPi.so"), ": No such file or directory", false},
        {"libwiringPi_not_installed.so", ": cannot open shared object file: No such file or directory", false},
        {WPI_STANDIN_NOSOFT_LIB, " has no function softPwmWrite", true},
        {dir.file("libnotelf.so"), ":", false},
        {"build/libwiringPi.so", ": refused: neither an absolute path nor a bare file name", false},
        {dir.file("open/libwiringPi.so"),
         ": refused: its folder " + dir.file("open") + " is writable by group or others (mode 0777)", false},
        {trusted.copy("libothers.so", 0646, self), ": refused: writable by group or others (mode 0646)", false},
        {trusted.copy("libgroup.so", 0775, self), ": refused: writable by group or others (mode 0775)", false},
        {root ? trusted.copy("libnobody.so", 0755, 65534) : std::string(WPI_STANDIN_NOSOFT_LIB),
         root ? ": refused: owned by uid 65534, not by root" : " has no function softPwmWrite", !root},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(mark);
        std::string why;
        EXPECT_EQ(platform::board_load(c.library, why), -1) << c.library;
        EXPECT_EQ(why.rfind(c.library + c.why, 0), 0u) << why;
        EXPECT_EQ(std::filesystem::exists(mark), c.opened) << c.library;
    }
    ::unsetenv("WIRINGPI_STANDIN_LOADED");
    // A refused library binds nothing: the board stays as unavailable as it was.
    EXPECT_EQ(platform::board_available(), before);
    if (!before) {
        EXPECT_EQ(platform::select_backend(platform::Backend::Board), -1);
    }
    EXPECT_EQ(platform::active_backend(), platform::Backend::Sim);
}

// A symbolic link is followed once and the file it leads to is judged and opened: a link in
// a folder anyone can write to a trusted library is fine, the folder of the link is not.
TEST_F(Board, ALinkLeadsToTheFileItNames)
{
    dir.write("open/.keep", "");
    ::chmod(dir.file("open").c_str(), 0777);
    ASSERT_EQ(::symlink(WPI_STANDIN_LIB, dir.file("open/libwiringPi.so").c_str()), 0);
    std::string why;
    EXPECT_EQ(platform::board_load(dir.file("open/libwiringPi.so"), why), 0) << why;
    digitalWrite(26, 1);
    EXPECT_EQ(wpi_standin_take(), (Strings{"digitalWrite(26,1)"}));

    TrustedDir trusted;
    const std::string open_copy = trusted.copy("libopen.so", 0666, ::geteuid());
    ASSERT_EQ(::symlink(open_copy.c_str(), dir.file("open/libopen.so").c_str()), 0);
    EXPECT_EQ(platform::board_load(dir.file("open/libopen.so"), why), -1);
    EXPECT_EQ(why, dir.file("open/libopen.so") + " (" + open_copy + "): refused: writable by group or others (mode 0666)");
}

// A sticky folder anyone may write, as /tmp is, keeps what root put in it: the library in it
// loads, and the same folder without its sticky bit does not.
TEST_F(Board, AStickyFolderAnyoneWritesStillKeepsRootsLibrary)
{
    dir.write("tmp/libwiringPi.so", read_file(WPI_STANDIN_LIB));
    ::chmod(dir.file("tmp/libwiringPi.so").c_str(), 0755);
    ::chmod(dir.file("tmp").c_str(), 01777);
    std::string why;
    EXPECT_EQ(platform::board_load(dir.file("tmp/libwiringPi.so"), why), 0) << why;
    ::chmod(dir.file("tmp").c_str(), 0777);
    EXPECT_EQ(platform::board_load(dir.file("tmp/libwiringPi.so"), why), -1);
    EXPECT_EQ(why, dir.file("tmp/libwiringPi.so") + ": refused: its folder " + dir.file("tmp") +
                       " is writable by group or others (mode 0777)");
}

// `rcnode --rest` and the daemon, by backend and library: the board is never simulated
// without saying so, and asked for it is there or nothing runs.
TEST(BoardDaemon, BackendFollowsTheLibrary)
{
    const std::string missing = "/nonexistent/libwiringPi.so";
    const std::string standin = WPI_STANDIN_LIB;
    const std::string nosoft = WPI_STANDIN_NOSOFT_LIB;
    TrustedDir trusted;
    const std::string open_copy = trusted.copy("libwiringPi.so", 0666, ::geteuid());
    const std::string on_sim = "at rest on the simulated board only (sim backend): no pin of a real board was touched\n";
    const std::string refused = "rcnode: bad setting RCNODE_BACKEND=board: the wiringPi library did not load: ";
    enum Where { Nowhere, OnBoard, OnSim };
    struct {
        const char* backend;  // RCNODE_BACKEND, "" unset
        std::string library;
        bool rest;  // rcnode --rest, else the daemon
        int status;
        std::string err;  // in standard error; "" none
        std::string out;  // at the end of standard output
        Where where;  // the calls reached the stand-in or the sim trace
    } cases[] = {
        {"", standin, true, 0, "", "at rest (board backend, " + standin + ")\n", OnBoard},
        {"board", standin, true, 0, "", "at rest (board backend, " + standin + ")\n", OnBoard},
        {"", missing, true, 0,
         "rcnode: the wiringPi library did not load (" + missing +
             ": No such file or directory): running on the simulated board (sim backend)\n",
         on_sim, OnSim},
        {"", nosoft, true, 0, nosoft + " has no function softPwmWrite", on_sim, OnSim},
        {"board", missing, true, 64, refused + missing + ": No such file or directory\n", "", Nowhere},
        {"board", missing, false, 64, refused + missing + ": No such file or directory\n", "", Nowhere},
        {"board", "libwiringPi_not_installed.so", false, 64,
         refused + "libwiringPi_not_installed.so: cannot open shared object file", "", Nowhere},
        {"board", nosoft, true, 64, refused + nosoft + " has no function softPwmWrite\n", "", Nowhere},
        {"board", open_copy, true, 64, refused + open_copy + ": refused: writable by group or others (mode 0666)\n",
         "", Nowhere},
        {"board", open_copy, false, 64, refused + open_copy + ": refused: writable by group or others (mode 0666)\n",
         "", Nowhere},
        {"sim", standin, true, 0, "", on_sim, OnSim},  // the sim asks for no library
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.backend) + " " + c.library + (c.rest ? " --rest" : ""));
        TempDir root;
        root.write("Deviceld.txt", "RC010100000001\n");
        const std::string calls = root.file("calls");
        const std::string loaded = root.file("loaded");
        DaemonProcess run(root.path(),
                          {std::string("RCNODE_BACKEND=") + c.backend, "RCNODE_WIRINGPI_LIB=" + c.library,
                           "WIRINGPI_STANDIN_LOG=" + calls, "WIRINGPI_STANDIN_LOADED=" + loaded},
                          c.rest ? std::vector<std::string>{"--rest"} : std::vector<std::string>{});
        ASSERT_EQ(run.wait_exit(10s), c.status) << run.stderr_text();
        if (c.err.empty())
            EXPECT_EQ(run.stderr_text(), "");
        else
            EXPECT_NE(run.stderr_text().find(c.err), std::string::npos) << run.stderr_text();
        const std::string out = run.stdout_text();
        EXPECT_TRUE(out.size() >= c.out.size() && out.compare(out.size() - c.out.size(), c.out.size(), c.out) == 0)
            << out;
        const Strings board = lines_of(read_file(calls));
        const std::vector<TraceEvent> sim = run.trace();
        switch (c.where) {
        case Nowhere:
            EXPECT_TRUE(board.empty() && sim.empty());
            EXPECT_FALSE(std::filesystem::exists(root.file("log"))) << "the daemon got as far as its log";
            if (c.library == open_copy) {
                EXPECT_FALSE(std::filesystem::exists(loaded)) << "a refused library was opened";
            }
            break;
        case OnBoard:
            ASSERT_FALSE(board.empty());
            EXPECT_EQ(board.front(), "wiringPiSetup()");
            // Car 0101 at rest: both hardware PWM channels at the neutral pulse.
            for (const char* call : {"pwmWrite(21,75)", "pwmWrite(2,75)"})
                EXPECT_NE(std::find(board.begin(), board.end(), call), board.end()) << call;
            EXPECT_TRUE(sim.empty());
            break;
        case OnSim:
            EXPECT_TRUE(board.empty());
            ASSERT_FALSE(sim.empty());
            EXPECT_EQ(trace_compact(sim.front()), "wiringPiSetup()");
            break;
        }
    }
}

// The service's environment file asks for the board, and printing the settings opens no
// library: a library's code runs the moment it is opened, as root on a board.
TEST(BoardDaemon, PrintConfigOpensNoLibrary)
{
    struct {
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::string line;  // in standard output
        bool opened;
    } cases[] = {
        {{"RCNODE_BACKEND=board"}, {"--print-config"}, "\nRCNODE_BACKEND=board\n", false},
        {{"RCNODE_BACKEND="}, {"--print-config"}, "\nRCNODE_BACKEND=\n", false},
        {{}, {"--print-config", "--env-file", RCNODE_SHIPPED_ENV}, "\nRCNODE_BACKEND=board\n", false},
        {{"RCNODE_BACKEND=board"}, {"--rest"}, "at rest (board backend, ", true},  // the mark works
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        TempDir root;
        root.write("Deviceld.txt", "RC010100000001\n");
        const std::string loaded = root.file("loaded");
        std::vector<std::string> env = c.env;
        env.push_back(std::string("RCNODE_WIRINGPI_LIB=") + WPI_STANDIN_LIB);
        env.push_back("WIRINGPI_STANDIN_LOADED=" + loaded);
        DaemonProcess run(root.path(), env, c.args);
        ASSERT_EQ(run.wait_exit(10s), 0) << run.stderr_text();
        EXPECT_NE(("\n" + run.stdout_text()).find(c.line), std::string::npos) << run.stdout_text();
        EXPECT_EQ(std::filesystem::exists(loaded), c.opened);
    }
}

}  // namespace
