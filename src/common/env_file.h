// A service environment file (systemd's EnvironmentFile= form), read so that the settings
// a service would run with can be shown.
#pragma once

#include <string>
#include <utility>
#include <vector>

using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// NAME=value lines; blank lines and lines starting with # or ; are skipped, spaces around
// the name and the value are dropped, a value in double quotes (with \" \\ \n escapes) or
// single quotes is taken without them. False with the file and line in error.
bool env_file_parse(const std::string& text, const std::string& where, EnvEntries& out, std::string& error);

// Reads the file, drops every RCNODE_* variable of this process (the service gets only
// what the file holds) and sets the file's variables. False with the reason in error.
bool env_file_apply(const std::string& path, std::string& error);
