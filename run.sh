#!/usr/bin/env bash
# Builds the optimised programs and runs the engine. Until the engine program
# exists it builds every library and says what there is.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHA_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
if [ -x "$build/bin/haengine" ]; then
  exec "$build/bin/haengine" "$@"
fi
echo
echo "Built (in $build):"
find "$build/lib" "$build/bin" -maxdepth 1 -type f \( -name '*.so' -o -name '*.a' -o -perm -u+x \) 2>/dev/null \
  | sort | sed 's/^/  /'
cat <<'TXT'

The engine program (haengine) is not built yet: so far the foundation libraries
exist. See README.md for what works; ./test.sh runs every test.
TXT
