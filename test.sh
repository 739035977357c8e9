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
# clang compiles the sanitizer build in about half the CPU time of GCC 12, and loads a
# precompiled header in a fraction of a second where GCC takes seconds. HA_CC / HA_CXX
# choose other compilers. Line tables only (HA_DEBUG_INFO=full keeps variables and
# types for a debugger): a sanitizer's report and a backtrace need no more. No tests
# run the benchmarks, which the Release build measures (HA_BENCHMARKS=ON builds them).
. scripts/compilers.sh
ha_compilers "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHA_SANITIZE=ON \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DHA_PCH="${HA_PCH:-ON}" -DHA_UNITY_BUILD="${HA_UNITY_BUILD:-ON}" \
  -DHA_DEBUG_INFO="${HA_DEBUG_INFO:-lines}" -DHA_BENCHMARKS="${HA_BENCHMARKS:-OFF}" >/dev/null
cmake --build "$build" -j "$jobs"
# The program's own configuration (./run.sh: no tests) must stay valid too.
cmake -S . -B build/notests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHA_TESTS=OFF >/dev/null
./scripts/include_floors.sh
./scripts/include_deps.sh
./scripts/service_free.sh
./scripts/ha_core_app_free.sh
./scripts/one_definition.sh
./scripts/fs_seam.sh
./scripts/own_process.sh
./scripts/file_lengths.sh
built=$SECONDS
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
# Four entries per core: many long entries mostly wait on engines, sockets, disks and
# timers (on 2 cores the test phase took 301 s with 3 at a time, 281 s with 4 and 209 s
# with 6, and, with today's suite, 599 s with 6); at most 24, as an end-to-end entry runs
# up to three sanitizer engines.
# HA_TEST_JOBS sets another number. An entry takes two CTest slots, one that mostly
# waits on engines' timers (testing/ctest_waiting.txt) one: those run beside the others.
entries=${HA_TEST_JOBS:-$((jobs * 4 < 24 ? jobs * 4 : 24))}
HA_TEST_TIMES="$times" ctest --test-dir "$build" --output-on-failure -j "$((entries * 2))" "$@" || rc=$?
if compgen -G "$times/*" >/dev/null; then
  echo "Slowest tests (ms):"
  # awk reads to the end: head would leave sort with SIGPIPE, fatal under pipefail
  cat "$times"/* | sort -rn | awk 'NR <= 20'
fi
# Test seconds of each test program (its directory: a subsystem or a part of one)
# against its share, testing/test_budget.txt ("program seconds", 1.4 times the most a
# clean-clone run on CI's 2 cores measured; 50 for a program not listed); with the
# "total" the finished system's tests fit in CI's time (README, build section). Shares
# that add up to more than the total fail the run; a program over its share, or measured
# seconds over the total, are named only: a loaded machine stretches every test's
# seconds, and a run never fails on timing. HA_TEST_BUDGET=OFF skips the check.
if [ "${HA_TEST_BUDGET:-ON}" = ON ] && [ $# -eq 0 ] && compgen -G "$times/*" >/dev/null; then
  echo "Test seconds per program (share):"
  awk 'FNR == NR { share[$1] = $2; next }
       { p = FILENAME; sub(/.*\//, "", p); sub(/\.[0-9]+$/, "", p); ms[p] += $1 }
       END {
         for (p in ms) {
           b = (p in share) ? share[p] : 50
           s = ms[p] / 1000
           shares += b
           all += s
           printf "%8.1f %5d %s%s\n", s, b, p, (s > 1.5 * b ? "  FAR OVER ITS SHARE" : s > b ? "  over its share" : "")
         }
         if (shares > share["total"]) over = 1
         printf "%8.0f %5d in all (at most %d)%s\n", all, shares, share["total"],
                (all > share["total"] ? ": MEASURED OVER THE TOTAL" : "") > "/dev/stderr"
         exit over
       }' testing/test_budget.txt "$times"/* | sort -rn || {
    echo "The shares of testing/test_budget.txt add up to more than its total: make the" \
         "tests cheaper, or move seconds from one share to another (README, build section)."
    rc=1
  }
fi
echo "Set-up and build ${built} s, tests $((SECONDS - built)) s"
exit "$rc"
