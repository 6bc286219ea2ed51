/*
 * Turns the text of an environment file into name/value pairs and puts them into this process's
 * environment. env_file_apply reads the whole file and has env_file_parse check every line before
 * it changes anything, so a malformed line leaves the environment as it was. It must run while the
 * process has a single thread, since setenv and unsetenv are not thread-safe.
 */
#include "common/env_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

bool name_usable(const std::string& n)
{
    if (n.empty() || (n[0] >= '0' && n[0] <= '9'))
        return false;
    for (char c : n) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

std::string trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The value after '=': quoted or bare. False when a quote is not closed or text follows it.
bool read_value(const std::string& raw, std::string& out)
{
    const std::string v = trim(raw);
    out.clear();
    if (v.empty() || (v[0] != '"' && v[0] != '\'')) {
        out = v;
        return true;
    }
    const char quote = v[0];
    size_t i = 1;
    for (; i < v.size() && v[i] != quote; ++i) {
        // In double quotes a backslash takes the next character with it, so "a\"b" gives a"b
        // instead of ending early. Single quotes keep backslashes as they are.
        if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) {
            const char next = v[++i];
            out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        } else {
            out += v[i];
        }
    }
    // i stands on the closing quote, or at v.size() when there is none. Only blanks may follow the
    // quote: "a" b is refused.
    return i < v.size() && trim(v.substr(i + 1)).empty();
}

}  // namespace

bool env_file_parse(const std::string& text, const std::string& where, EnvEntries& out, std::string& error)
{
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';')
            continue;
        const size_t eq = t.find('=');
        // Without '=' eq is npos and the whole line becomes the name; the test below must reject
        // that before eq + 1 is used, as it would wrap to 0.
        const std::string name = trim(t.substr(0, eq));
        std::string value;
        const std::string at = where + ":" + std::to_string(number) + ": ";
        if (eq == std::string::npos || !name_usable(name)) {
            error = at + "not a NAME=value line";
            return false;
        }
        if (!read_value(t.substr(eq + 1), value)) {
            error = at;
            error += "the quoted value of ";
            error += name;
            error += " does not end with its quote";
            return false;
        }
        out.emplace_back(name, value);
    }
    return true;
}

bool env_file_apply(const std::string& path, std::string& error)
{
    std::ifstream f(path);
    if (!f) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << f.rdbuf();
    EnvEntries entries;
    if (!env_file_parse(text.str(), path, entries, error))
        return false;
    // The names are copied out first because unsetenv shifts the entries of environ, and removing
    // during the walk could skip some.
    std::vector<std::string> ours;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "RCNODE_", 7) == 0)
            ours.emplace_back(*e, std::strcspn(*e, "="));
    }
    // The environment is changed before any thread starts.
    for (const std::string& n : ours)
        unsetenv(n.c_str());  // NOLINT(concurrency-mt-unsafe)
    // Set in file order with overwrite on, so the last of two lines with the same name wins.
    for (const auto& [name, value] : entries)
        setenv(name.c_str(), value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    return true;
}
