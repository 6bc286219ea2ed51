#!/usr/bin/env bash
# Regenerates docs/dashboard.png, the README's picture of the dashboard: the browser test's
# screenshot of rcnode-console web against the daemon on the simulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target test_web rcnode rcnode-console rcnode-settings-service
RCNODE_DASHBOARD_SHOT=$PWD/docs/dashboard.png build/tests/web/test_web --gtest_filter=DashboardTest.Screenshot
echo "docs/dashboard.png written"
