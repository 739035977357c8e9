#!/usr/bin/env bash
# Makes the head of cmake/code_order.txt the functions a release build's engines run in a
# synchronisation, then the rest of what they run once they have started (the scenario's
# run, the handshake), then the ones only their start runs: a started engine gives its
# start's pages back, and each side's start of a synchronisation gives back what ran
# before it (plat::release_program_pages), so the code that runs later is packed on pages
# of its own. The synchronisation's functions come as those both sides run, then the
# master's own, then the replica's own, so that each side's code is one run of pages.
# Functions the list lacks (code added or renamed since scripts/code_order.sh made it,
# the release compiler's own clones and lambdas, which the instrumented tree names
# otherwise) join their part in their present address order, so that each source's run
# code stays together; the others keep their order.
#
# How: both engines of file_sync_rsync_bench (the initial case on a small tree) run under
# callgrind from a copy of the release program without its debug sections, a profile
# dumped when the engine has started, when its side of the synchronisation starts and when
# it is told to stop; every function with a cost or a call in a profile that the program
# defines is a function run in that part (the stop's taken with the start's).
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
exec valgrind --tool=callgrind --demangle=no --compress-strings=no --dump-instr=no \\
  --dump-before=_ZN12_GLOBAL__N_17startedEt --dump-before=_ZN12_GLOBAL__N_120started_and_reportedEt \\
  --dump-before=_ZN18rep_sync_manager_c20_start_sync_with_kidEjbbmbRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE \\
  --dump-before=_ZN18rep_sync_manager_c23_start_sync_with_parentEjbbjj \\
  --dump-before=_ZN9vq_main_n12console_stopEi --callgrind-out-file=$work/calls.%p $work/real/haengine_doubles "\$@"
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
# Each part of a profile names the dump that ended it: the start's end, the stop's
# beginning (SIGTERM) or the program's end (after the stop, when the stop dumped one).
parts = {}
for path in glob.glob(work + "/calls.*"):
    names, trigger = set(), ""
    for line in open(path, errors="replace"):
        if line.startswith("desc: Trigger: "):
            trigger = line[len("desc: Trigger: "):].strip()
        m = re.match(r"c?fn=(?:\(\d+\) )?(.+)$", line.rstrip("\n"))
        if m:
            names.add(m.group(1).strip())
    parts.setdefault(path.split("/calls.")[1].split(".")[0], []).append((trigger, names))
# Each pid's parts: its start (and stop), what ran until its side of the
# synchronisation started, and the synchronisation (until the stop).
start, later, sync = set(), set(), {"kid": set(), "parent": set()}
for pid_parts in parts.values():
    stopped = any("console_stop" in t for t, _ in pid_parts)
    side = next((k for k in sync for t, _ in pid_parts if "_start_sync_with_" + k in t), None)
    for trigger, names in pid_parts:
        if "started" in trigger or (stopped and trigger == "Program termination"):
            start |= names
        elif side and "console_stop" in trigger:
            sync[side] |= names
        else:
            later |= names
if not later or not start or not sync["kid"] or not sync["parent"]:
    sys.exit("no callgrind profile of both sides' synchronisation: see the bench's output")
addr = {}
for line in subprocess.run(["nm", "--defined-only", program], capture_output=True, text=True, check=True).stdout.splitlines():
    parts = line.split()
    if len(parts) == 3 and parts[1] in "tTwW":
        addr.setdefault(parts[2], int(parts[0], 16))
listed = [l.strip() for l in open(order) if l.strip()]
known = set(listed)
def new_of(names):
    return sorted((n for n in names if n in addr and n not in known), key=lambda n: addr[n])
both = sync["kid"] & sync["parent"]
groups = [both, sync["kid"] - both, sync["parent"] - both, later - sync["kid"] - sync["parent"]]
head, taken = [], set()
for g in groups:
    g = g - taken
    head += [n for n in listed if n in g] + new_of(g)
    taken |= g
tail = [n for n in listed if n not in taken] + new_of(start - taken)
with open(order, "w") as f:
    for n in head + tail:
        f.write(n + "\n")
print(f"{len(head)} functions run after the start first ({len(both)} by both sides of a synchronisation, "
      f"{len(sync['kid'] - both)} by the master's, {len(sync['parent'] - both)} by the replica's), then {len(tail)}; "
      f"{len(head) + len(tail) - len(listed)} new")
EOF
