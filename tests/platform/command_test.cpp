// Commands on the sim backend: recorded exactly, nothing run, success reported.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/backend.h"
#include "platform/command.h"
#include "platform/sim.h"
#include "support/tempdir.h"
#include "support/trace.h"

namespace {

// Gives each test a sim with an empty trace in its own directory, then resets it so that faults
// and preset output do not carry over.
class SimCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::SimOptions o;
        o.trace_path = dir.file("trace.jsonl");
        ASSERT_EQ(platform::select_backend(platform::Backend::Sim, o), 0);
    }
    void TearDown() override { sim::reset(); }
    TempDir dir;
};

TEST_F(SimCommands, ShellTextIsRecordedExactlyAndNotRun)
{
    // The first text would create this file if a shell ran it, so its absence proves that nothing
    // was executed.
    std::string marker = dir.file("ran");
    const std::string texts[] = {
        "touch " + marker,
        "sudo reboot",
        "su orangepi -c \"DISPLAY=:0 xdotool search --onlyvisible --class chromium\" 'x'\\y\t设备",
    };
    for (const std::string& t : texts)
        EXPECT_EQ(platform::run_shell(t.c_str()), 0);
    FILE* p = platform::open_shell_pipe(texts[0].c_str());
    ASSERT_NE(p, nullptr);
    char buf[16];
    EXPECT_EQ(std::fgets(buf, sizeof buf, p), nullptr);  // no output
    EXPECT_EQ(platform::close_shell_pipe(p), 0);
    EXPECT_FALSE(dir.exists("ran"));

    auto ev = read_trace(dir.file("trace.jsonl"));
    ASSERT_EQ(ev.size(), 4u);
    // The trace holds the three run_shell texts in call order, then the piped command as the
    // fourth event.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(ev[i].command, texts[i]);
    EXPECT_EQ(ev[3].command, texts[0]);
    EXPECT_EQ(ev[0].op, "shell");
}

TEST_F(SimCommands, ShellFaultEndsEveryShellCommandWithExitCodeOne)
{
    platform::SimOptions o;
    // reset replaces the options as a whole, so the path must be given again for tracing to go on.
    o.trace_path = dir.file("trace.jsonl");
    o.shell_fail = true;
    sim::reset(o);
    // The fault is reported as a wait status: exit code 1 is 1 * 256 = 256.
    EXPECT_EQ(platform::run_shell("pactl load-module module-alsa-source device=hw:2,0"), 256);
    FILE* p = platform::open_shell_pipe("true");
    // Even under the fault the pipe opens; the failure shows only at close.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(platform::close_shell_pipe(p), 256);
    // Programs started without a shell are not shell commands.
    EXPECT_EQ(platform::run_argv({"/bin/true"}), 0);
    EXPECT_EQ(trace_ops(read_trace(dir.file("trace.jsonl")), "shell").size(), 2u);
}

TEST_F(SimCommands, ShellPipeYieldsTheOutputGivenUntilReset)
{
    // The explicit length keeps the text after the embedded NUL. It counts 14 characters plus the
    // literal's closing NUL.
    const std::string output("62914561\n\0x\n12", 15);  // a NUL in it too
    sim::set_shell_output(output);
    // The second round shows that reading does not use the output up.
    for (int round = 0; round < 2; ++round) {
        FILE* p = platform::open_shell_pipe("xdotool search --class \"chromium-browser\"");
        ASSERT_NE(p, nullptr);
        std::string read;
        // Read byte by byte into an int, since fgets would hide where a NUL lies and a char could
        // not be told from EOF.
        for (int c; (c = std::fgetc(p)) != EOF;)
            read += static_cast<char>(c);
        EXPECT_EQ(platform::close_shell_pipe(p), 0);
        EXPECT_EQ(read, output) << "round " << round;
    }
    sim::reset();
    FILE* p = platform::open_shell_pipe("true");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::fgetc(p), EOF);
    platform::close_shell_pipe(p);
}

TEST_F(SimCommands, ExecArgvIsRecordedAndNotRun)
{
    std::string marker = dir.file("ran");
    // The space and quotes in the last argument must survive the trip through the JSON trace.
    std::vector<std::string> argv = {"/usr/bin/touch", marker, "a \"b\""};
    EXPECT_EQ(platform::spawn(argv, "exec failed"), 0);
    EXPECT_EQ(platform::run_argv(argv), 0);
    EXPECT_FALSE(dir.exists("ran"));
    auto ev = trace_ops(read_trace(dir.file("trace.jsonl")), "exec");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].argv, argv);
    EXPECT_EQ(ev[1].argv, argv);
}

}  // namespace
