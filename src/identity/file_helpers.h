// The file helpers of the ID change, also used by the file downloader: directory
// creation, existence, copy and move (with a copy across file systems), removal; and the
// steps of a durable write that the change builds on.
#pragma once

#include <string>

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

// copy_file; dst_opened tells whether dst was opened, and so emptied, before a failure.
// dst is never written through a symbolic link; exclusive: dst must not exist yet.
int copy_bytes(const char* src, const char* dst, bool& dst_opened, bool exclusive = false);
// Makes a completed rename or create in dir survive a power cut. 0, or -1.
int sync_directory(const std::string& dir);
// The folder part of path ("." without one).
std::string parent_of(const std::string& path);
// Tells why a name the daemon writes was refused when it is a symbolic link.
void refuse_if_link(const char* path);
