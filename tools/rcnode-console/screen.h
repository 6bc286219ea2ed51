// The interactive console: keys drive the machine, the screen shows its telemetry and,
// with a trace, its outputs.
#pragma once

#include <string>

#include "console.h"
#include "link.h"

namespace console {

// Runs until q, Ctrl-C or SIGTERM; returns the exit status.
// dashboard: the browser dashboard's address to show (empty: none).
int run_interactive(Link& link, const std::string& id, const Model& model, const std::string& trace_path,
                    const std::string& dashboard = "");

}  // namespace console
