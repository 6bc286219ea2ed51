#!/usr/bin/env bash
# Every test of the build carries a TIMEOUT of its own: a hang ends there, not at ctest's
# default of 1500 s. Usage: timeouts_test.sh BUILD_DIR
set -euo pipefail
ctest --test-dir "$1" --show-only=json-v1 | python3 -c '
import json, sys
tests = json.load(sys.stdin)["tests"]
bare = [t["name"] for t in tests
        if not any(p["name"] == "TIMEOUT" and p["value"] > 0 for p in t.get("properties", []))]
for name in bare:
    print("no TIMEOUT:", name)
print(f"{len(tests) - len(bare)} of {len(tests)} tests have a TIMEOUT")
sys.exit(1 if bare or not tests else 0)'
