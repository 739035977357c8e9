#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test (one process per test suite, see testing/test_process.h);
# prints the 20 slowest tests at the end.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
build=build/asan
jobs=$(nproc)
# Shared precompiled headers and unity batches: about two thirds of the CPU time of a
# clean build. HA_PCH=OFF / HA_UNITY_BUILD=OFF in the environment switch them off.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHA_SANITIZE=ON \
  -DHA_PCH="${HA_PCH:-ON}" -DHA_UNITY_BUILD="${HA_UNITY_BUILD:-ON}" >/dev/null
cmake --build "$build" -j "$jobs"
# The program's own configuration (./run.sh: no tests) must stay valid too.
cmake -S . -B build/notests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHA_TESTS=OFF >/dev/null
./scripts/include_floors.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
times="$PWD/$build/test_times"
rm -rf "$times" && mkdir -p "$times"
# Without timings of an earlier run (a clean clone) ctest starts its entries in the
# order it reads them, and a long one read last ends the run alone: seed its record
# with measured seconds (testing/ctest_costs.txt) so the long entries start first.
costs="$build/Testing/Temporary/CTestCostData.txt"
if [ ! -s "$costs" ]; then
  mkdir -p "$(dirname "$costs")" && cp testing/ctest_costs.txt "$costs"
fi
rc=0
HA_TEST_TIMES="$times" ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@" || rc=$?
if compgen -G "$times/*" >/dev/null; then
  echo "Slowest tests (ms):"
  # awk reads to the end: head would leave sort with SIGPIPE, fatal under pipefail
  cat "$times"/* | sort -rn | awk 'NR <= 20'
fi
exit "$rc"
