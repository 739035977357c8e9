#!/usr/bin/env bash
# Builds the optimised programs and runs the engine in the console on port
# 25000. Its host root (haengine.cfg, log/, mess.txt, config_25000/, the
# per-host stand-ins) is build/release/host unless HA_HOST_ROOT names another;
# the project's message texts are copied there at every start. Ctrl+C (or
# SIGTERM) stops the engine cleanly; a second one ends it at once.
# HA_ENGINE=<program> runs that program instead of building.
set -euo pipefail
cd "$(dirname "$0")"
build=build/release
engine=${HA_ENGINE:-}
if [ -z "$engine" ]; then
  ./scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHA_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)"
  engine=$build/bin/haengine
fi
root=${HA_HOST_ROOT:-$PWD/$build/host}
mkdir -p "$root/log"
cp common/common1/utl/data/mess.txt "$root/mess.txt"
[ -f "$root/haengine.tlog" ] || printf 'LogDirectoryName %s/log\n' "$root" >"$root/haengine.tlog"
cat <<TXT
Starting the engine in the console: $engine
  port       25000 (management peers meet the logon gate; scenario peers reach their scenario)
Ctrl+C stops it.
TXT
export HA_HOST_ROOT=$root
exec "$engine" -p 25000 "$@"
