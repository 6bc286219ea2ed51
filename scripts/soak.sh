#!/usr/bin/env bash
# The long forms of the link-fault and resource-bound tests (RCNODE_SOAK=1), on the plain
# build: the broker killed and kept down for 30 s, 25 broker restarts, a silent peer until the client library
# gives up on it (about a minute), a minute of reconnections to a peer that hangs up after
# accepting, 1 000 refresh commands, 100 MB of log lines. About four minutes in all; the
# default suite runs the short forms of the same tests.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

export RCNODE_SOAK=1
tests=(
  "LinkFault.*:Peers/PeerFault.*"      # test_system
  "MqttReconnects.*"                   # test_mqtt_threads
  "RefreshBounds.*"                    # test_camera
  "LogVolume.*"                        # test_zlog_threads
)
binaries=(build/tests/test_system build/tests/mqtt/test_mqtt_threads build/tests/test_camera
          build/tests/zlog/test_zlog_threads)
status=0
for i in "${!tests[@]}"; do
  echo "== ${tests[$i]}"
  start=$SECONDS
  "${binaries[$i]}" --gtest_filter="${tests[$i]}" --gtest_brief=1 || status=1
  echo "   $((SECONDS - start)) s"
done
exit $status
