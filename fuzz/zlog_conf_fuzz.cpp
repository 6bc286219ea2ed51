// The log configuration parser: any text as zlog.conf. An accepted configuration is
// rendered through every rule's pattern, so that what the parser let through is used.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zlog/zlog_conf.h"
#include "zlog/zlog_format.h"

namespace {

// Aborts instead of returning, so libFuzzer records the current input as a crash.
[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Points straight at the input bytes, NULs included and with no terminator, so the parser has
    // to keep to the length.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zlogimpl::Config cfg;
    if (!zlogimpl::parse_config(text, "fuzz.conf", cfg))
        return 0;
    // A maximum of 0 goes with any nonzero minimum; otherwise a minimum of 2048 with a maximum of
    // 1024 breaks the rule.
    if (cfg.buffer_min == 0 || (cfg.buffer_max != 0 && cfg.buffer_min > cfg.buffer_max))
        broken("accepted buffer bounds that do not hold");
    zlogimpl::Event ev;
    ev.category = "my_log";
    ev.file = "src/common/log.cpp";
    ev.func = "my_zlog_debug";
    ev.line = 42;
    ev.level = 20;
    // The percent sequences make rendering meet message text that looks like a pattern.
    ev.message = "message 100%s %d";
    ev.now = {1700000000, 123456789};
    std::string out;
    zlogimpl::render(cfg.default_format, ev, out);
    for (const zlogimpl::RuleDef& rule : cfg.rules) {
        // Has to come before the render below, which dereferences the pointer.
        if (!rule.format)
            broken("an accepted rule without a format");
        if (rule.output == zlogimpl::RuleDef::File && rule.path.empty())
            broken("an accepted file rule without a path");
        out.clear();
        zlogimpl::render(*rule.format, ev, out);
    }
    return 0;
}
