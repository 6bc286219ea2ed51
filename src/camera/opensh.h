// The camera page: Chromium on the desktop user's display, showing the camera stream.
#pragma once

#include <string>

// The browser command line of the last opencamsh, as handed to the shell (grows with
// the configured base URL, so a long host is never cut).
extern std::string gwebcam;

// Opens the camera page for this device; returns when the browser process ends.
int opencamsh();
// Reloads the camera page in every browser window (the refresh command).
void refresh_cam();

// The text as one word of a POSIX shell: single-quoted, each ' written as '\''.
std::string shell_quote(const std::string& text);
// The command line that opens url in Chromium as the desktop user, url reaching the
// browser as one unchanged argument through both shells (the system's and su's).
std::string camera_command_line(const std::string& url);
