// The camera page launcher and the refresh, run for real against stand-in su,
// chromium-browser and xdotool programs first on PATH that record what they are given.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "camera/opensh.h"
#include "common/log.h"
#include "identity/judg.h"
#include "platform/sim.h"
#include "support/part_test.h"
#include "support/poll.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Arguments recorded NUL-separated by a stand-in.
Args read_args(const std::string& path)
{
    Args out;
    std::string text = read_file(path);
    size_t start = 0;
    // Every NUL ends one argument, so an empty argument is kept as an empty string, while text
    // after the last NUL, such as an argument still being written, is left out.
    for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

// Puts a directory of recording shell scripts first on PATH and opens the log with the camera's
// settings. A test that wants the scripts to run calls sim::run_commands(true) first; otherwise
// commands are only traced.
class Camera : public PartTest {
protected:
    // The log opens with the camera's settings.
    Camera() : PartTest(Start{.log = false}) {}
    void SetUp() override
    {
        PartTest::SetUp();
        const std::string rec = bin.path();
        // Quoting "$@" and ending each argument with NUL keeps blanks, quotes and newlines inside
        // an argument apart from the borders between arguments.
        const std::string record = "for a in \"$@\"; do printf '%s\\0' \"$a\"; done";
        // su - <user> -c <text>: the text goes through a shell of its own, as su's does,
        // in an environment cleared but for PATH, as su -'s is.
        standin("su", record + " > " + rec + "/su.args\nexec env -i PATH=\"$PATH\" /bin/sh -c \"$4\"\n");
        // Keeps the environment as well as the arguments, since the display tests must see what is
        // left after su has cleared it.
        standin("chromium-browser", record + " > " + rec + "/chromium.args\nenv > " + rec + "/chromium.env\n");
        // A search records its arguments and XAUTHORITY, then prints windows.txt as the windows
        // found. Any other call is an activation and writes to a file named after its own process
        // ID, so several calls do not overwrite each other.
        standin("xdotool", "if [ \"$1\" = search ]; then\n"
                           "  " +
                               record + " > " + rec +
                               "/search.args\n"
                               "  printf '%s' \"$XAUTHORITY\" > " +
                               rec +
                               "/xauthority\n"
                               "  cat " +
                               rec + "/windows.txt\n  exit 0\nfi\n" + record + " > " + rec + "/activate.$$\n");
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (rec + ":" + old_path_).c_str(), 1);

        Settings s;
        s.camera_url = "https://cam.example.com/?dev=";
        s.desktop_user = "pilot";
        ASSERT_TRUE(root.open_log(s));
        set_id("RC010100000001");
    }
    void TearDown() override
    {
        // The run switch, PATH and XAUTHORITY belong to the whole process, so they are put back
        // here or they would carry over into the next test.
        sim::run_commands(false);
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("XAUTHORITY");
        PartTest::TearDown();
    }

    // The scripts are found through PATH and executed, so each needs the execute bit on top of its
    // #! line.
    void standin(const std::string& name, const std::string& body)
    {
        bin.write(name, "#!/bin/sh\n" + body);
        ::chmod(bin.file(name).c_str(), 0755);
    }
    // The ID goes through "%s", so a percent sign in it is plain text; an ID longer than the array
    // is cut to fit and still ends in NUL.
    static void set_id(const char* id) { std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", id); }
    // Sorted, because readdir() gives no fixed order and the callers compare the whole list.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(bin.path().c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    out.push_back(e->d_name);
            }
            ::closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The argv of every window activation, in window order.
    std::vector<Args> activations() const
    {
        std::vector<Args> out;
        if (DIR* d = ::opendir(bin.path().c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (std::strncmp(e->d_name, "activate.", 9) == 0)
                    out.push_back(read_args(bin.file(e->d_name)));
            }
            ::closedir(d);
        }
        // Index 2 is the window number in "windowactivate --sync <id> key Ctrl+r". The numbers are
        // compared as strings, so a case must list its expected windows in string order for the
        // comparison to match.
        std::sort(out.begin(), out.end(), [](const Args& a, const Args& b) { return a.at(2) < b.at(2); });
        return out;
    }

    TempDir bin;
    std::string old_path_;
};

struct IdCase {
    const char* name;
    const char* id;
};
// GoogleTest picks this up to print the parameter by its name in test listings and failures.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class CameraId : public Camera, public ::testing::WithParamInterface<IdCase> {};

// Whatever the ID holds, the browser gets the base URL + ID as its one page argument.
TEST_P(CameraId, ReachesTheBrowserUnchanged)
{
    set_id(GetParam().id);
    sim::run_commands(true);
    // Run from the stand-ins' directory: a command smuggled in by the ID would leave a file.
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(bin.path().c_str()), 0);
    EXPECT_EQ(opencamsh(), 0);
    ASSERT_EQ(::chdir(cwd), 0);
    std::free(cwd);
    // The exact list is the injection check: had a shell run part of the ID, "RC01;touch x" would
    // have left a file x here. It also shows that opening the page does not call xdotool, as there
    // is no search.args.
    EXPECT_EQ(entries(), (Args{"chromium-browser", "chromium.args", "chromium.env", "su", "su.args", "xdotool"}));
    // Two arguments exactly: with its quoting lost, "RC01 0100" would arrive split in two and make
    // a third.
    EXPECT_EQ(read_args(bin.file("chromium.args")),
              (Args{"--use-fake-ui-for-media-stream", std::string("https://cam.example.com/?dev=") + GetParam().id}));
    Args su = read_args(bin.file("su.args"));
    // The fourth argument is the command text. The size is asserted first because indexing a
    // shorter list would be undefined.
    ASSERT_EQ(su.size(), 4u);
    EXPECT_EQ((Args{su[0], su[1], su[2]}), (Args{"-", "pilot", "-c"}));
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. The IDs cover what a shell would split, expand or end a quote at, including a
// backslash as the last character.
const IdCase kIds[] = {
    {"plain", "RC010100000001"},
    {"fallback", "00000000000000"},
    {"semicolon", "RC01;touch x"},
    {"single_quote", "RC01'0100"},
    {"double_quote", "RC01\"01\"00"},
    {"substitution", "$(touch y)"},
    {"backquote", "RC01`id`"},
    {"blank", "RC01 0100"},
    {"backslash", "RC01\\0100\\"},
    {"quote_breakout", "'\"$(id)\"'"},
    {"glob", "RC01*"},
    {"breakout_runs", "';touch z;'"},
};
INSTANTIATE_TEST_SUITE_P(Ids, CameraId, ::testing::ValuesIn(kIds),
                         [](const auto& info) { return std::string(info.param.name); });

// The browser finds the display and the desktop user's X authority although su -
// clears the environment.
struct DisplayCase {
    const char* name;
    const char* setting;  // RCNODE_DISPLAY; nullptr: unset
    const char* daemon;  // the daemon's DISPLAY; nullptr: unset
    const char* seen;
};
void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class CameraDisplay : public Camera, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(CameraDisplay, ReachesTheBrowser)
{
    const DisplayCase& c = GetParam();
    const char* old_display = std::getenv("DISPLAY");
    // Copied because the pointer from getenv() may no longer be valid once setenv() or unsetenv()
    // changes the variable; afterwards old_display only tells whether it was set.
    const std::string saved = old_display ? old_display : "";
    auto set = [](const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    };
    set("DISPLAY", c.daemon);
    set("RCNODE_DISPLAY", c.setting);
    std::string error;
    // The result is kept and checked only after both variables are restored, since a failing
    // ASSERT returns at once and would leave the changed environment to later tests.
    const int loaded = config_load(error);
    set("DISPLAY", old_display ? saved.c_str() : nullptr);
    ::unsetenv("RCNODE_DISPLAY");
    ASSERT_EQ(loaded, 0) << error;
    // Keeps the display that was just loaded and sets the fixture's root, URL and user again on
    // top of it.
    Settings s = settings();
    s.root = root.path();
    s.camera_url = "https://cam.example.com/?dev=";
    s.desktop_user = "pilot";
    config_set(s);

    sim::run_commands(true);
    opencamsh();
    // The added newline lets the first variable match as a whole line too. Searching for
    // "\nDISPLAY=" also keeps RCNODE_DISPLAY= from matching, and the closing newline keeps ":0"
    // from matching ":0.1".
    const std::string env = "\n" + read_file(bin.file("chromium.env"));
    EXPECT_NE(env.find(std::string("\nDISPLAY=") + c.seen + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nXAUTHORITY=/home/pilot/.Xauthority\n"), std::string::npos) << env;
}

// The setting goes before the daemon's own DISPLAY, and ":0" is used when neither is set. The last
// value must arrive as written, not as the output of a command.
const DisplayCase kDisplays[] = {
    {"none_is_0", nullptr, nullptr, ":0"},
    {"the_daemons_own", nullptr, ":7", ":7"},
    {"the_setting_wins", "remote:3.0", ":7", "remote:3.0"},
    {"quoted_for_the_shell", "$(touch x):1", nullptr, "$(touch x):1"},
};
INSTANTIATE_TEST_SUITE_P(Displays, CameraDisplay, ::testing::ValuesIn(kDisplays),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Camera, ALongHostIsNotCut)
{
    Settings s = settings();
    // The URL comes to 326 characters, 340 with the 14 of the ID, and must arrive whole.
    s.camera_url = "https://" + std::string(300, 'h') + ".example.com/?dev=";
    config_set(s);
    sim::run_commands(true);
    opencamsh();
    EXPECT_EQ(read_args(bin.file("chromium.args")).at(1), s.camera_url + "RC010100000001");
}

// Debian's browser is chromium: named by RCNODE_BROWSER (here by its path), it opens the page,
// and a reload looks for its windows by its program name.
TEST_F(Camera, ANamedBrowserOpensThePageAndIsFoundForTheReload)
{
    // Writes to debian.args instead of chromium.args, so the file that appears tells which browser
    // was started.
    standin("chromium", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + bin.path() + "/debian.args\n");
    Settings s = settings();
    s.browser = bin.file("chromium");
    config_set(s);
    sim::run_commands(true);
    opencamsh();
    EXPECT_EQ(read_args(bin.file("debian.args")),
              (Args{"--use-fake-ui-for-media-stream", "https://cam.example.com/?dev=RC010100000001"}));
    EXPECT_FALSE(bin.exists("chromium.args"));
    // An empty window list ends the refresh after its search, which is all this test looks at. The
    // class searched for is the last part of the configured path, "chromium".
    bin.write("windows.txt", "");
    refresh_cam();
    EXPECT_EQ(read_args(bin.file("search.args")), (Args{"search", "--class", "chromium"}));
}

TEST_F(Camera, OnTheSimBoardCommandsAreRecordedNotRun)
{
    opencamsh();
    refresh_cam();
    // No "exec" entry may appear: the search is not run, so it yields no window to activate. The
    // launcher's entry must equal gwebcam, which holds the command text it built.
    EXPECT_EQ(trace_compact(trace_ops(root.trace(), std::vector<std::string_view>{"shell", "exec"})),
              (Args{"shell(" + gwebcam + ")", "shell(xdotool search --class \"chromium-browser\")"}));
    EXPECT_FALSE(bin.exists("chromium.args"));
    EXPECT_FALSE(bin.exists("search.args"));
    auto messages = root.log_messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), gwebcam), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "open cam"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "刷新成功"), messages.end());
}

struct RefreshCase {
    const char* name;
    const char* windows;  // what the window search prints
    std::vector<std::string> refreshed;
};
void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class CameraRefresh : public Camera, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(CameraRefresh, OneReapedChildPerWindow)
{
    const RefreshCase& c = GetParam();
    bin.write("windows.txt", c.windows);
    sim::run_commands(true);
    testing::internal::CaptureStdout();
    refresh_cam();
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(read_args(bin.file("search.args")), (Args{"search", "--class", "chromium-browser"}));
    EXPECT_EQ(read_file(bin.file("xauthority")), "/home/pilot/.Xauthority");
    std::vector<Args> expected;
    std::string lines;
    for (const std::string& id : c.refreshed) {
        // Each window number expects one activation and one line on stdout; the lines are compared
        // in the order the search printed the windows.
        expected.push_back({"windowactivate", "--sync", id, "key", "Ctrl+r"});
        lines += "Executing in child process: xdotool windowactivate --sync " + id + " key Ctrl+r\n";
    }
    // A child's file exists before its arguments are all written: wait for the whole.
    EXPECT_TRUE(poll_until([&] { return activations() == expected; }, 5s));
    // Compared once more so that a timeout above also shows how the lists differ.
    EXPECT_EQ(activations(), expected);
    EXPECT_EQ(out, lines);
    EXPECT_EQ(root.log_messages().back(), "刷新成功");
    // No child is left to the daemon, finished or not.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The 40-digit line comes through as its first 31 digits and then the other 9, each taken as a
// window number of its own. In the last case only "77" consists of digits alone, so the other
// lines, the empty one included, start nothing.
const RefreshCase kRefreshes[] = {
    {"two_windows", "62914561\n62914570\n", {"62914561", "62914570"}},
    {"no_window", "", {}},
    {"long_line_in_pieces",
     "1234567890123456789012345678901234567890\n",
     {"1234567890123456789012345678901", "234567890"}},
    {"not_window_numbers_skipped", "1; touch pwned\n$(touch pwned)\n0x1f\n\n77\n", {"77"}},
};
INSTANTIATE_TEST_SUITE_P(Windows, CameraRefresh, ::testing::ValuesIn(kRefreshes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
