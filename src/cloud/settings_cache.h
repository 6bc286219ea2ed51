// The last settings answer taken, kept in a file (RCNODE_SETTINGS_CACHE), so that a start
// at which the settings service cannot be reached still has the machine's own alarm
// thresholds rather than the initial 0.0 V.
#pragma once

#include <string>

// After the settings request: an answer taken is written to the cache; otherwise the
// cached values are taken, all of them or none. Nothing when no cache file is set.
void settings_cache_settle(bool answer_taken);

// The cache's text for the remote settings in force, saved at `saved` (unix seconds).
std::string settings_cache_text(long long saved);
// Writes the settings in force to the file: a temporary file beside it, synced, renamed
// over it (mode 600, no symbolic link followed). 0, or -1 with the reason in why.
int settings_cache_write(const std::string& path, std::string& why);
// Takes the remote settings from the file when it is whole and for this machine: 0 with
// its age in seconds, or -1 with the reason in why (nothing is then taken).
int settings_cache_read(const std::string& path, long long& age_s, std::string& why);
