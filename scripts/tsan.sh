#!/usr/bin/env bash
# ThreadSanitizer build (build/tsan) and the tests of the given source directories.
#   ./scripts/tsan.sh engine/haengine/transport engine/haengine/service [-- ctest options]
# Not part of ./test.sh: a run is slow and its findings are read by a person.
# TSAN_OPTIONS may be set by the caller; scripts/tsan.supp holds third-party suppressions only.
set -euo pipefail
cd "$(dirname "$0")/.."
dirs=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do dirs+=("${1%/}"); shift; done
[ "${1:-}" = "--" ] && shift
[ ${#dirs[@]} -gt 0 ] || { echo "usage: $0 DIR... [-- ctest options]" >&2; exit 2; }
./scripts/setup.sh
build=build/tsan
jobs=${TSAN_JOBS:-$(nproc)}
# clang, as ./test.sh: the tree keeps its warnings (thread safety too) at zero there.
. scripts/compilers.sh
ha_compilers "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHA_SANITIZE=thread \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
targets=()
for d in "${dirs[@]}"; do
  [ -f "$d/CMakeLists.txt" ] || { echo "$d: no CMakeLists.txt" >&2; exit 2; }
  targets+=("$d/all")
done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:history_size=4:suppressions=$PWD/scripts/tsan.supp}
status=0
for d in "${dirs[@]}"; do
  # Two CTest slots an entry (one for a waiting one): $jobs entries at a time.
  ctest --test-dir "$build/$d" --output-on-failure -j "$((jobs * 2))" "$@" || status=1
done
exit $status
