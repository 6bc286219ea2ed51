// Reading the first line of an ID file, keeping the count of bytes read so that a NUL
// inside the line can be told from its end.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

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
