// The one reader of the device ID: the first line of the ID file (or of the newest backup),
// read once without waiting, and what that line names. The start-up (fileopen.cpp),
// `rcnode --rest` and rcnode-console all read the ID through it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

struct ModelProfile;

// As fgets: up to size - 1 bytes, stopping after a line feed; the buffer ends with a NUL.
// Returns the number of bytes stored (0: nothing could be read).
inline std::size_t read_first_line(std::FILE* f, char* buf, std::size_t size)
{
    std::size_t n = 0;
    while (n + 1 < size) {
        int c = std::fgetc(f);
        if (c == EOF)
            break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    return n;
}

// One try at an ID file. The open does not wait (a FIFO there must not hold its reader) and
// only a regular file is read, as far as its first line.
enum class IdFileState { Read, Missing, Empty, NotRegular };
struct IdFileRead {
    IdFileState state = IdFileState::Missing;
    std::size_t length = 0;  // bytes read into the buffer (Read)
    const char* what = nullptr;  // NotRegular: "a FIFO, not a regular file" ...
};
IdFileRead read_id_file(const std::string& path, char* buf, std::size_t size);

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

// The ID the daemon on this root starts with, read once: the ID file's first line, else the
// newest backup's (a missing, empty or non-regular ID file), as the start-up falls back.
// false when neither gives a line, with why ("<path> is missing or empty and there is no
// backup in <dir>").
bool read_device_id_once(DeviceIdLine& out, std::string& why);
