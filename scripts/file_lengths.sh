#!/usr/bin/env bash
# Fails when a tracked C++ source or header is longer than 1,500 lines: a file
# that long holds more than one unit and is split before it grows further.
set -euo pipefail
cd "$(dirname "$0")/.."
limit=1500
long=$(git ls-files '*.cpp' '*.h' | xargs wc -l | awk -v n=$limit '$2 != "total" && $1 > n {print $2 " (" $1 " lines)"}')
if [ -n "$long" ]; then
  echo "Source files over $limit lines:" >&2
  echo "$long" >&2
  exit 1
fi
