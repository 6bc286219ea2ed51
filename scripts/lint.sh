#!/usr/bin/env bash
# Static analysis: first the layers (every include between folders points down the layers of
# docs/ARCHITECTURE.md, and each module's CMake links are exactly the folders it includes
# from; the folder graph is printed), then of src/: clang-tidy with the checks of
# .clang-tidy, then cppcheck. Every finding fails the run. Needs a configured build directory
# for its compile commands (default build/, as scripts/test.sh leaves it).
# scripts/lint.sh --layers runs the layer check alone.
set -euo pipefail
cd "$(dirname "$0")/.."

# Bottom to top; folders on one line are one layer and know nothing of each other.
layers=(
  "platform zlog"
  "common"
  "actuation"
  "identity"
  "sensors"
  "infrared"
  "cloud"
  "camera"
  "mqtt"
  "app"
  "tools"
)

check_layers() {
  local table="" rank=0 layer folder
  for layer in "${layers[@]}"; do
    for folder in $layer; do table+="$folder $rank"$'\n'; done
    rank=$((rank + 1))
  done
  # Every quoted include naming a folder of src/: "<file> <its folder> <included folder>".
  # tools/ stands above everything as one folder.
  local edges
  edges=$(grep -rHoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[A-Za-z0-9_]+/' src tools \
            --include='*.cpp' --include='*.h' |
          sed -E 's|^(([^/]+)/([^/]+)/[^:]*):.*"([A-Za-z0-9_]+)/$|\1 \2/\3 \4|' |
          awk '{ own = ($2 ~ /^tools\//) ? "tools" : substr($2, 5); print $1, own, $3 }')
  # The links each rc_<folder> declares in CMake: "<folder> <linked folder>".
  local links
  links=$(cat CMakeLists.txt src/platform/CMakeLists.txt |
          awk '/^[[:space:]]*rcnode_module\(/ { on = 1; sub(/^[[:space:]]*rcnode_module\(/, ""); name = $1; $1 = "" }
               /^[[:space:]]*add_library\(rc_platform/ { on = 0 }
               on { line = $0; sub(/EXCLUDE.*/, "", line)
                    n = split(line, w, /[[:space:]()]+/)
                    for (i = 1; i <= n; i++) if (w[i] ~ /^rc_/) print name, substr(w[i], 4) }
               on && /\)/ { on = 0 }')
  awk -v table="$table" -v links="$links" '
    BEGIN {
      n = split(table, rows, "\n")
      for (i = 1; i <= n; i++) if (split(rows[i], f, " ") == 2) { rank[f[1]] = f[2]; order[f[2]] = order[f[2]] " " f[1] }
      n = split(links, rows, "\n")
      for (i = 1; i <= n; i++) if (split(rows[i], f, " ") == 2) linked[f[1] " " f[2]] = 1
      bad = 0
    }
    {
      file = $1; own = $2; to = $3
      if (!(to in rank) || to == own) next
      if (!(own in rank)) { print "layers: " file ": folder " own " is in no layer of scripts/lint.sh"; bad = 1; next }
      edge[own " " to] = 1
      if (rank[to] >= rank[own]) {
        print "layers: " file " includes from " to "/, " (rank[to] == rank[own] ? "beside" : "above") " its layer (" own "/)"
        bad = 1
      }
    }
    END {
      print "-- folder graph (top layer first; every arrow points down)"
      for (r = 100; r >= 0; r--) {
        if (!(r in order)) continue
        m = split(order[r], fs, " ")
        for (j = 1; j <= m; j++) {
          line = ""
          for (s = r; s >= 0; s--) { k = split(order[s], ts, " "); for (t = 1; t <= k; t++) if ((fs[j] " " ts[t]) in edge) line = line " " ts[t] }
          printf "  %-10s ->%s\n", fs[j], (line == "" ? " (nothing)" : line)
        }
      }
      # The CMake links of each rc_<folder>: exactly the folders it includes from.
      for (e in edge) { split(e, p, " "); if (p[1] != "tools" && !(e in linked)) { print "layers: rc_" p[1] " includes from " p[2] "/ but does not link rc_" p[2]; bad = 1 } }
      for (e in linked) if (!(e in edge)) { split(e, p, " "); print "layers: rc_" p[1] " links rc_" p[2] " but includes nothing from " p[2] "/"; bad = 1 }
      exit bad
    }' <<<"$edges"
}

echo "-- layers"
check_layers || { echo "layers: includes or links above break the layers (docs/ARCHITECTURE.md)"; exit 1; }
[ "${1:-}" = --layers ] && exit 0

build=${1:-build}
[ -f "$build/compile_commands.json" ] || cmake -S . -B "$build" -G Ninja >/dev/null

tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
binary=$(command -v clang-tidy-14 || command -v clang-tidy)
echo "-- clang-tidy ($binary)"
"$tidy" -quiet -clang-tidy-binary "$binary" -p "$build" -j "$(nproc)" "$PWD/src/" >"$build/clang-tidy.log" 2>&1 || {
  grep -E "(error|warning):" "$build/clang-tidy.log" || tail -20 "$build/clang-tidy.log"
  echo "clang-tidy: findings above (full output in $build/clang-tidy.log)"
  exit 1
}

# warning, performance and portability: the classes that name faults. The style class is
# left out: it proposes rewrites (STL algorithms for loops), not fixes.
echo "-- cppcheck"
cppcheck --std=c++20 --language=c++ --enable=warning,performance,portability --inline-suppr \
  --suppress=missingIncludeSystem --error-exitcode=1 --quiet -j "$(nproc)" -I src src
echo "static analysis clean"
