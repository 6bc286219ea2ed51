#!/usr/bin/env bash
# The daemon links no test API: neither the simulated board's (sim::reset, sim::pin, ...,
# rc_platform_testing) nor the control unit's look for tests (control_api). The test
# library itself must hold them, or the pattern would match nothing anywhere.
# Usage: no_test_api_test.sh DAEMON TEST_LIBRARY
set -euo pipefail
daemon=$1
library=$2
api='sim::(reset|pin|set_input|drive_input|run_commands|record_outputs|take_outputs|set_shell_output|ina226_register|ina226_set_register|world|world_test_clock|world_step|WriteHold::[A-Za-z_~]+)\(|control_api::'
# Read whole (no grep -q): an early exit would end nm with SIGPIPE under pipefail.
nm -C --defined-only "$library" | grep -E "$api" >/dev/null || { echo "FAIL: $library defines none of the test API"; exit 1; }
if found=$(nm -C --defined-only "$daemon" | grep -E "$api"); then
  echo "FAIL: the daemon carries the test API:"
  echo "$found"
  exit 1
fi
echo "ok: no test API in $daemon"
