// The configuration file: [global], [formats] and [rules].
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zlog/zlog_format.h"

namespace zlogimpl {

struct Selector {
    enum Op { Any, AtLeast, Exactly, AllBut };
    std::string category;  // "*", "!", a name, or a prefix ending in '_'
    Op op = Any;
    int level = 0;
};

struct RuleDef {
    int line = 0;
    Selector sel;
    enum Output { File, Stdout, Stderr } output = File;
    std::string path;
    uint64_t max_size = 0;  // 0: no size limit
    int max_count = 0;  // archives kept by size rotation; 0: all
    int keep_days = 0;  // 0: no daily rollover
    const Pattern* format = nullptr;
};

struct Config {
    bool strict = true;
    size_t buffer_min = 1024;
    size_t buffer_max = size_t{2} * 1024 * 1024;  // 0: unlimited
    mode_t file_perms = 0600;
    long fsync_period = 0;
    Pattern default_format;
    std::map<std::string, Pattern> formats;
    std::vector<RuleDef> rules;
};

// Parses the text of a configuration file. Errors are written to standard error as
// "zlog: <name>:<line>: <reason>"; returns false when the configuration is rejected.
// Without strict init a wrong rule is reported and skipped; other errors always fail.
bool parse_config(std::string_view text, const std::string& name, Config& out);

// A category or format name: one or more letters, digits and '_'.
bool is_name(std::string_view s);

// "1024", "2MB", "512kb", "1G": k/m/g are 1000-based, kb/mb/gb 1024-based, any case.
bool parse_size(std::string_view text, uint64_t& bytes);

// The built-in configuration used without a file: everything to standard output.
void stdout_config(Config& out);

}  // namespace zlogimpl
