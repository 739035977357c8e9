#!/usr/bin/env bash
# Runs the whole suite N times as CI's machine sees it: pinned to two cores that a CPU
# and disk load of its own (stress-ng) shares, and prints every test that failed in
# any run with its output. The tool for finding the next flaky test before CI does.
#   scripts/stress_ci.sh N [ctest options...]
# HA_STRESS_CORES (default 0,1) chooses the cores, HA_STRESS_LOAD=OFF leaves the load
# out, HA_TEST_JOBS sets the entries at a time (default 6, as ./test.sh on 2 cores; an
# entry takes two CTest slots, a waiting one one: testing/ctest_waiting.txt).
# Output of each run: build/asan/stress/run-<i>/ (junit.xml, ctest.log).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:?usage: scripts/stress_ci.sh N [ctest options...]}
shift
cores=${HA_STRESS_CORES:-0,1}
build=build/asan
out="$build/stress"
# Builds the tree exactly as ./test.sh does (which installs stress-ng too), running no test.
HA_TEST_BUDGET=OFF ./test.sh -R '^$' --no-tests=ignore >/dev/null
rm -rf "$out" && mkdir -p "$out"
load_pid=""
stop_load() { [ -z "$load_pid" ] || kill -- -"$load_pid" 2>/dev/null || true; }
trap stop_load EXIT
if [ "${HA_STRESS_LOAD:-ON}" = ON ]; then
  # One CPU hog at 50 % per core and one disk writer with its syncs, on the same cores:
  # other builds on CI's machine take about that share.
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/ha-stress.XXXXXX")
  ncores=$(awk -F, '{print NF}' <<<"$cores")
  setsid taskset -c "$cores" stress-ng --cpu "$ncores" --cpu-load 50 --hdd 1 --hdd-bytes 256M \
    --temp-path "$scratch" --timeout 0 --quiet &
  load_pid=$!
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed_runs=0
for ((i = 1; i <= runs; i++)); do
  dir="$out/run-$i"
  mkdir -p "$dir"
  start=$SECONDS
  rc=0
  taskset -c "$cores" ctest --test-dir "$build" -j "$((${HA_TEST_JOBS:-6} * 2))" --schedule-random \
    --output-on-failure --output-junit "$PWD/$dir/junit.xml" "$@" >"$dir/ctest.log" 2>&1 || rc=$?
  summary=$(grep -E '^[0-9]+% tests passed' "$dir/ctest.log" || echo "no summary (ctest exit $rc)")
  echo "run $i: $summary, $((SECONDS - start)) s, load $(cut -d' ' -f1-3 /proc/loadavg)"
  ((rc == 0)) || failed_runs=$((failed_runs + 1))
done
stop_load
# Every failed entry of every run, with its output, from the runs' JUnit files.
python3 - "$out" <<'EOF'
import glob, os, sys, xml.etree.ElementTree as ET
failures = {}
for junit in sorted(glob.glob(os.path.join(sys.argv[1], "run-*", "junit.xml"))):
    run = os.path.basename(os.path.dirname(junit))
    for case in ET.parse(junit).getroot().iter("testcase"):
        if case.get("status") in ("fail", "failed") or case.find("failure") is not None:
            out = case.findtext("system-out") or ""
            failures.setdefault(case.get("name"), []).append((run, out))
if not failures:
    print("no test failed")
for name, seen in sorted(failures.items()):
    print(f"=== {name}: failed in {len(seen)} run(s): {', '.join(r for r, _ in seen)}")
    for run, out in seen:
        print(f"--- {run}")
        print("\n".join(out.splitlines()[-80:]))
EOF
exit $((failed_runs > 0))
