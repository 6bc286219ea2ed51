// Opening the camera page in Chromium on the desktop and reloading it on command.
#include "camera/opensh.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "common/config.h"
#include "common/log.h"
#include "common/log_escape.h"
#include "common/shared_state.h"
#include "platform/command.h"

std::string gwebcam;

namespace {

// A window number as the window search prints it; anything else is not handed on.
bool is_window_id(std::string_view piece)
{
    if (piece.empty())
        return false;
    for (char c : piece) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The window tool is started without a shell, so its path is looked up here.
std::string find_program(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string("/usr/bin/") + name;
}

}  // namespace

std::string shell_quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string camera_command_line(const std::string& url)
{
    // su - runs the -c text through the user's login shell: quoted once for that shell,
    // and the whole for the system shell. su - also clears the environment: the display
    // and the desktop user's X authority go along in the text.
    const std::string display = settings().display.empty() ? ":0" : settings().display;
    std::string browser = "DISPLAY=" + shell_quote(display) +
                          " XAUTHORITY=" + shell_quote(desktop_path(".Xauthority")) +
                          " " + settings().browser + " --use-fake-ui-for-media-stream " + shell_quote(url);
    return "su - " + shell_quote(settings().desktop_user) + " -c " + shell_quote(browser);
}

int opencamsh()
{
    topic_middle_value();
    gwebcam = camera_command_line(settings().camera_url + TOPIC3);
    platform::run_shell(gwebcam.c_str());
    my_zlog_debug("%s", log_escape(gwebcam).c_str());
    my_zlog_debug("open cam");
    return 0;
}

void refresh_cam()
{
    // The environment is written only when the value changes: other threads read it
    // (time zone, PATH), and a write in the middle of a read is a data race.
    const std::string xauthority = desktop_path(".Xauthority");
    const char* current = std::getenv("XAUTHORITY");
    if (!current || xauthority != current)
        // NOLINTNEXTLINE(concurrency-mt-unsafe): once per process in practice, see above
        ::setenv("XAUTHORITY", xauthority.c_str(), 1);
    // The window class is the browser's program name (its last part), as X sets it.
    const std::string& browser = settings().browser;
    const std::string search = "xdotool search --class \"" + browser.substr(browser.rfind('/') + 1) + "\"";
    FILE* fp = platform::open_shell_pipe(search.c_str());
    if (!fp) {
        std::perror("Failed to execute search command");
        return;
    }
    const std::string xdotool = find_program("xdotool");
    char line[32];
    while (std::fgets(line, sizeof line, fp)) {
        line[std::strcspn(line, "\n")] = '\0';
        if (!is_window_id(line))
            continue;
        char command[128];
        std::snprintf(command, sizeof command, "xdotool windowactivate --sync %s key Ctrl+r", line);
        // An argv, not a shell: the children are reaped by platform::spawn.
        if (platform::spawn({xdotool, "windowactivate", "--sync", line, "key", "Ctrl+r"},
                            "Failed to execute command") == 0) {
            std::printf("Executing in child process: %s\n", command);
            std::fflush(stdout);
        } else {
            std::perror("Failed to fork");
        }
    }
    platform::close_shell_pipe(fp);
    my_zlog_debug("刷新成功");
}
