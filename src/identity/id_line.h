// The one reader of the device ID: the ID file's first line, else the newest backup's,
// and what that line names. The start-up (fileopen.cpp), `rcnode --rest` and rcnode-console
// all read the ID through it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "identity/id_file.h"

struct ModelProfile;

// What one first line names, as the start-up reads it: a line feed right after the 14
// bytes of an ID is not part of it, nothing else is trimmed.
struct DeviceIdLine {
    std::string line;  // the line after that cut (a NUL inside kept)
    std::string id;  // its first 14 bytes
    std::string key;  // bytes 3 to 6: the model key
    bool topic_safe = false;  // id can stand in a topic (device_id_topic_safe)
    const ModelProfile* model = nullptr;  // nullptr: unfit for a topic, or a key of no model
    std::string topic_id;  // the ID the topics carry: id, or kFallbackDeviceId without a model
};
DeviceIdLine parse_id_line(std::string_view line);

// One look for the ID: the ID file's first line into buf; when the file gives none (missing,
// empty, not a regular file), the newest backup's line `backup`, read before by
// read_device_back_fail (nullptr: there is none). Beside an empty ID file the backup is
// read once more, as the start-up has always done.
enum class IdSource { File, Backup, None };
struct IdText {
    IdSource from = IdSource::None;
    char* text = nullptr;  // buf or buffer_device_change_fail
    std::size_t length = 0;
    IdFileRead file;  // the try at the ID file
};
IdText read_id_file_else_backup(char* buf, std::size_t size, char* backup);

// The ID the daemon on this root starts with, read once, without waiting: the newest
// backup first, then read_id_file_else_backup, as the start-up reads it. false when
// neither gives a line, with why ("<path> is missing or empty and there is no backup in
// <dir>").
bool read_device_id_once(DeviceIdLine& out, std::string& why);
