// The window search's output in the camera refresh: any bytes as what the search prints.
// After every input: one window activation per line piece (31 bytes at most, cut at its
// line feed) that is a window number, in order, each an argv of its own; nothing else
// reaches a program.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "camera/opensh.h"
#include "fuzz_root.h"
#include "platform/sim.h"
#include "support/trace.h"

namespace {

// The window numbers as the refresh must find them: fgets pieces of up to 31 bytes, each
// cut at its first line feed and read as a C string.
std::vector<std::string> window_numbers(const std::string& output)
{
    std::vector<std::string> ids;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = pos;
        while (end < output.size() && end - pos < 31 && output[end] != '\n')
            ++end;
        if (end < output.size() && end - pos < 31 && output[end] == '\n')
            ++end;  // the line feed belongs to the piece
        std::string piece = output.substr(pos, end - pos);
        pos = end;
        piece = piece.substr(0, piece.find('\n'));
        piece = piece.c_str();
        bool digits = !piece.empty();
        for (char c : piece)
            digits = digits && c >= '0' && c <= '9';
        if (digits)
            ids.push_back(piece);
    }
    return ids;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_root();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fresh_globals();
    const std::string trace = fuzz_root().trace_path();
    ::unlink(trace.c_str());
    platform::SimOptions options;
    options.trace_path = trace;
    sim::reset(options);
    const std::string output(reinterpret_cast<const char*>(data), size);
    sim::set_shell_output(output);
    refresh_cam();
    sim::reset();  // closes the trace

    std::vector<std::vector<std::string>> execs;
    for (const TraceEvent& ev : read_trace(trace)) {
        if (ev.op == "exec")
            execs.push_back(ev.argv);
        else if (ev.op != "shell" || ev.command != "xdotool search --class \"chromium-browser\"")
            violation("the refresh ran something besides the search and the activations: " + ev.line);
    }
    const std::vector<std::string> ids = window_numbers(output);
    if (execs.size() != ids.size())
        violation(std::to_string(ids.size()) + " window numbers gave " + std::to_string(execs.size()) + " activations");
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::vector<std::string>& a = execs[i];
        if (a.size() != 6 || a[1] != "windowactivate" || a[2] != "--sync" || a[3] != ids[i] || a[4] != "key" ||
            a[5] != "Ctrl+r")
            violation("activation " + std::to_string(i) + " is not the one of window " + ids[i]);
    }
    return 0;
}
