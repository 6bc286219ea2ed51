#!/usr/bin/env bash
# Regenerates docs/dashboard.png, docs/dashboard-phone.png, docs/dashboard-fleet.png (a dozen
# sim machines, one offline, two with a low battery) and docs/dashboard-world*.png (the top view
# after a drive around the grid with the simulated world on), the pictures of the dashboard:
# the browser tests' screenshots of rcnode-console web against the daemon on the simulated
# board, with the sim's own settings (the phone one at 390x844 while a touch holds forward).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target test_web rcnode rcnode-console rcnode-settings-service
RCNODE_DASHBOARD_SHOT=$PWD/docs/dashboard.png RCNODE_DASHBOARD_PHONE_SHOT=$PWD/docs/dashboard-phone.png \
  RCNODE_FLEET_SHOT=$PWD/docs/dashboard-fleet.png RCNODE_DASHBOARD_WORLD_SHOT=$PWD/docs/dashboard-world.png \
  RCNODE_DASHBOARD_WORLD_PHONE_SHOT=$PWD/docs/dashboard-world-phone.png \
  build/tests/web/test_web --gtest_filter='DashboardTest.Screenshot:DashboardTest.OnAPhone*:FleetPageTest.*:DashboardWorldTest.*'
echo "docs/dashboard.png, docs/dashboard-phone.png, docs/dashboard-fleet.png and docs/dashboard-world*.png written"
