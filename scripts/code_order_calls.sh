#!/usr/bin/env bash
# Appends to cmake/code_order.txt the functions a release build's engines run that the
# list lacks: code added or renamed since the list was made (scripts/code_order.sh), and
# the release compiler's own clones and lambdas, which the instrumented tree names
# otherwise. Listed functions keep their place; the new ones follow the list in their
# present address order, so that each source's run code stays together.
#
# How: both engines of file_sync_rsync_bench (the initial case on a small tree) run under
# callgrind from a copy of the release program without its debug sections; every
# function with a cost or a call in either profile that the program defines is a
# function run.
#
# Usage: scripts/code_order_calls.sh <release tree, e.g. build/rel> (file_sync_rsync_bench
# and haengine_doubles built there). Environment: HA_CODE_ORDER_CPUS (taskset list).
set -euo pipefail
cd "$(dirname "$0")/.."
release=${1:?usage: scripts/code_order_calls.sh <release tree>}
pin=()
[[ -n "${HA_CODE_ORDER_CPUS:-}" ]] && pin=(taskset -c "$HA_CODE_ORDER_CPUS")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The engine reads its settings by its own file name: the copy keeps it.
mkdir -p "$work/real"
strip --strip-debug -o "$work/real/haengine_doubles" "$release/bin/haengine_doubles"
cat >"$work/haengine_doubles" <<EOF
#!/bin/sh
exec valgrind --tool=callgrind --demangle=no --dump-instr=no --callgrind-out-file=$work/calls.%p $work/real/haengine_doubles "\$@"
EOF
chmod +x "$work/haengine_doubles"
# The run under callgrind is slow enough for the bench's content check to differ at
# times: its figures are not wanted, the functions are.
HA_BENCH_ENGINE="$work/haengine_doubles" HA_BENCH_DIR="$work/bench" HA_BENCH_CASES=initial HA_BENCH_RUNS=1 \
  HA_BENCH_FILES=2000 HA_BENCH_BYTES=$((20 << 20)) HA_BENCH_RESYNC=0 HA_BENCH_SETTLE_S=1 \
  "${pin[@]}" "$release/bin/file_sync_rsync_bench" >"$work/bench.txt" 2>&1 || true

python3 - "$work" "$release/bin/haengine_doubles" cmake/code_order.txt <<'EOF'
import glob, re, subprocess, sys
work, program, order = sys.argv[1:4]
run = set()
for path in glob.glob(work + "/calls.*"):
    for line in open(path, errors="replace"):
        m = re.match(r"c?fn=\(\d+\) (.+)$", line.rstrip("\n"))
        if m:
            run.add(m.group(1).strip())
if not run:
    sys.exit("no callgrind profile: see the bench's output")
addr = {}
for line in subprocess.run(["nm", "--defined-only", program], capture_output=True, text=True, check=True).stdout.splitlines():
    parts = line.split()
    if len(parts) == 3 and parts[1] in "tTwW":
        addr.setdefault(parts[2], int(parts[0], 16))
listed = set(l.strip() for l in open(order) if l.strip())
new = sorted((n for n in run if n in addr and n not in listed), key=lambda n: addr[n])
with open(order, "a") as f:
    for n in new:
        f.write(n + "\n")
print(f"{len(new)} functions appended to {order}")
EOF
