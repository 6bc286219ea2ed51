// What every fuzz target stands on: one temporary root for the whole run, with the log
// open into it (size-bounded, so a long run does not fill the disk), and the daemon's
// globals put back before each input.
#pragma once

#include <string>

#include "common/config.h"
#include "support/sim_root.h"

// The run's root; made, with the log opened, on first use.
const SimRoot& fuzz_root();
// The settings every input runs with: the root above, no start-up pause.
Settings fuzz_settings();
// Every global as at process start, then the fuzz settings in force and a fresh board.
void fresh_globals();
// Reports a broken invariant and aborts, so that libFuzzer keeps the input.
[[noreturn]] void violation(const std::string& what);
