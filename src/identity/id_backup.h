// Backups of former device IDs: where they lie, how they are named and dated, and the
// rollback lookup of the newest. An ID change makes them (device_change.h); the ID readers
// fall back on the newest (id_line.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// <root>/deviceback.
std::string backup_dir_path();
// "Deviceld.txt.<date>": the backup an ID change of that date makes.
std::string backup_name(std::string_view date);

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
