#include "fuzz_root.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sim.h"

const SimRoot& fuzz_root()
{
    // Removed at the end of the run (a crash leaves it for the post-mortem).
    static const SimRoot root;
    static const bool opened = [] {
        // Two archives of 1 MB at most: millions of inputs each log a few lines.
        root.write("zlog.conf", "[global]\nstrict init = true\nfile perms = 600\n\n[formats]\n"
                                "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n\n[rules]\nmy_log.*    \"" +
                                    root.file("log/log.log") + "\", 1MB * 2; millisecond\n");
        SimRoot::reset_globals();
        return static_cast<bool>(root.open_log());
    }();
    if (!opened)
        violation("the log of the fuzz root does not open");
    return root;
}

Settings fuzz_settings()
{
    Settings s;
    s.root = fuzz_root().path();
    s.startup_pause_s = 0;
    return s;
}

void fresh_globals()
{
    SimRoot::reset_globals();
    config_set(fuzz_settings());
    sim::reset();
}

void violation(const std::string& what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}
