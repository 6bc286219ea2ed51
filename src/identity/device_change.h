// Backups of former device IDs, the rollback lookup, the ID change and its file helpers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// First line of the newest backup (at most 39 bytes, a line feed kept).
extern char buffer_device_change_fail[40];
// Bytes read into it (more than its string length when the line holds a NUL).
extern std::size_t buffer_device_change_fail_length;

// buffer_device_change_fail with the newest backup's first line, or nullptr.
char* read_device_back_fail();
// Full path of the newest backup (malloc'd, the caller frees it), or nullptr.
char* device_changename_back_fail();
// Name (not path) of the newest regular file in dir by the date after its last '.'
// (malloc'd, the caller frees it), or nullptr.
char* find_latest_file(const char* dir);
// Seconds since the epoch of the "%Y%m%d%H%M" text after the last '.', local time
// without daylight-saving time; 0 when there is none.
int64_t extract_timestamp(const char* name);

// The model key of the ID this run started with (characters 3 to 6), set by the start-up.
extern std::string gStartModelKey;
// Set once an ID change has put the new ID in place: the run ends with the reboot.
extern std::atomic<bool> gDeviceIdChanged;

// The model key this run stands for: the set-up model's, else gStartModelKey (a machine
// without a model: an unknown key, or an ID unfit for the topics).
std::string running_model_key();

// Backs the ID file up as <backup dir>/Deviceld.txt.<date> (a hard link, or a synced copy
// across file systems) while it stays in place, renames the synced new ID over it and
// reboots. The date must be YYYYMMDDhhmm naming a real minute. The new ID must keep the
// running model key (the wiring does not change with a name: a new model is a local edit
// of the ID file), and one change per run goes through. 0 when the ID file does not
// exist (nothing done) or the change went through; -1 when a second change, the ID, its
// model key, the date or a non-regular ID file is refused, or the backup directory, the
// backup or the write failed: the ID file is then as it was.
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
// Creates each missing component with mode 0755. 0, or -1.
int create_directory_if_not_exists(const char* path);
// Moves from to dir/name, copying across file systems. 0, or -1.
int rename_and_move_file(const char* from, const char* name, const char* dir);
// Byte copy in 1024-byte chunks, synced before it counts as done. 0, or -1.
int copy_file(const char* src, const char* dst);
// 1 when the path exists (any type), else 0.
int file_exists(const char* path);
// 1 removed, 0 failed (with a warning).
int remove_file(const char* path);

// Test seam: when set, called after each step of an ID change with the step's name
// ("backup_dir", "backup_linked", "backed_up", "temp_opened", "temp_written", "temp_synced", "renamed",
// "dir_synced"), so a test can end the process there. Never set by the daemon.
extern void (*device_change_step_hook)(const char* step);
