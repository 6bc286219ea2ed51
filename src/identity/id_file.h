// The ID file itself: where it lies and one safe try at its first line. The ID readers
// (id_line.h) and the backups (id_backup.h) read first lines through here.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// <root>/Deviceld.txt.
std::string id_file_path();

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
