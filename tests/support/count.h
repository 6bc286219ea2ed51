// Counting in a text (a log, a program's output): every test counts the same way.
//
//   EXPECT_EQ(count_of(d.stderr_text(), "Failed to connect"), 1);
//   EXPECT_EQ(lines_with(d.log_text(), "[WARN]"), 2);
#pragma once

#include <string>
#include <string_view>

// Occurrences of part in text, overlapping ones too ("aa" is twice in "aaa").
inline int count_of(std::string_view text, std::string_view part)
{
    int n = 0;
    if (part.empty())
        return 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Lines of text holding part (a line with it twice counts once).
inline int lines_with(std::string_view text, std::string_view part)
{
    int n = 0;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string_view::npos)
            end = text.size();
        n += text.substr(begin, end - begin).find(part) != std::string_view::npos;
        begin = end + 1;
    }
    return n;
}
