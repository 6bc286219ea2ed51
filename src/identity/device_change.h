// The ID change: the old ID file backed up, the new ID put in its place, the outputs at
// rest, the reboot. What is checked before it starts is in id_check.h, the backups'
// names and lookup in id_backup.h, the file helpers in file_helpers.h.
#pragma once

#include <string_view>

// Backs the ID file up as <backup dir>/Deviceld.txt.<date> (a hard link, or a synced copy
// across file systems) while it stays in place, renames the synced new ID over it and
// reboots, once device_change_refused lets it. 0 when the ID file does not exist (nothing
// done) or the change went through; -1 when the change is refused (a second change, the
// ID, its model key, the date, a non-regular ID file) or the backup directory, the backup
// or the write failed: the ID file is then as it was.
// The string_view form sees NULs inside the texts.
int device_changename_back(std::string_view date, std::string_view id);
int device_changename_back(const char* date, const char* id);

// Writes id (no line feed) into path by way of a synced temporary file (path.new.<pid>,
// made afresh, never through a link) renamed over it, then brings the outputs to rest for
// good and runs "sudo reboot". 0, or -1 when the file cannot be written.
int write_device_id(const char* path, const char* id);

// Every output of the running model at rest, and none written again in this run: the
// reboot that follows must not find the machine driving.
void rest_outputs_before_reboot();

// Test seam: when set, called after each step of an ID change with the step's name
// ("backup_dir", "backup_linked", "backed_up", "temp_opened", "temp_written", "temp_synced", "renamed",
// "dir_synced"), so a test can end the process there. Never set by the daemon.
extern void (*device_change_step_hook)(const char* step);
