/*
 * Gives a test its own directory under the system's temporary path and removes it with the object,
 * with helpers to write and read whole files inside it.
 */
#include "support/tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir()
{
    // mkdtemp replaces the six X characters in place, so tmpl holds the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "rcnode-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const
{
    fs::path p = fs::path(path_) / name;
    fs::create_directories(p.parent_path());
    // The stream closes on return, so a program started afterwards finds the content flushed.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TempDir::read(const std::string& name) const { return read_file(file(name)); }

bool TempDir::exists(const std::string& name) const { return fs::exists(file(name)); }

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
