// The camera page: Chromium on the desktop user's display, showing the camera stream.
#pragma once

// Opens the camera page for this device; returns when the browser process ends.
int opencamsh();
// Reloads the camera page in every browser window (the refresh command).
void refresh_cam();
