#!/usr/bin/env bash
# Makes cmake/code_order.txt, the order in which the release build lays out the
# programs' functions (cmake/code_layout.cmake): the functions two engines call in a
# representative run (start, the handshake, an initial synchronisation from a shadow copy
# and under the capture freeze, its resynchronisations, many small files aggregated and
# not, on both sides: file_sync_rsync_bench on small trees), in the order of their first
# call.
#
# How: a tree of its own (build/code_order) compiled with -finstrument-functions and a
# small hook linked into every program and shared library, which writes each function's
# address once, at its first call, per process; the addresses become names through nm.
# Sampling profilers miss code that runs once, and start-up code that runs once is what
# fills most pages. GCC instruments functions inlined elsewhere too: their names in the
# list that the release build lacks are ignored. Clones a release build makes of a
# listed function (.constprop, .isra, .part) follow it when a release tree is given, and
# names that tree lacks (inlined everywhere) are left out.
#
# Usage: scripts/code_order.sh [release tree, e.g. build/rel]
# Environment: HA_CODE_ORDER_TREE (build/code_order), HA_CODE_ORDER_JOBS (3),
# HA_CODE_ORDER_CPUS (taskset list, none by default).
# Run it again after large changes to start-up or the synchronisation's code, then
# scripts/code_order_calls.sh (the code run after the start first): a stale list costs
# resident pages, never correctness.
set -euo pipefail
cd "$(dirname "$0")/.."
release=${1:-}
tree=${HA_CODE_ORDER_TREE:-build/code_order}
jobs=${HA_CODE_ORDER_JOBS:-3}
pin=()
[[ -n "${HA_CODE_ORDER_CPUS:-}" ]] && pin=(taskset -c "$HA_CODE_ORDER_CPUS")
mkdir -p "$tree"
tree=$(cd "$tree" && pwd)

cat >"$tree/first_calls.c" <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define SLOTS (1u << 20)
static _Atomic uintptr_t seen[SLOTS];
static _Atomic int out_fd = -1;
static _Atomic int out_pid;

// The file of this process, opened again in a child of fork.
static int output(void) {
  const int pid = (int)getpid();
  int fd = atomic_load(&out_fd);
  if (fd >= 0 && atomic_load(&out_pid) == pid) return fd;
  const char* dir = getenv("HA_FIRST_CALLS_DIR");
  if (!dir) return -1;
  char path[4096];
  snprintf(path, sizeof path, "%s/%d.txt", dir, pid);
  const int opened = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (opened < 0) return -1;
  if (!atomic_compare_exchange_strong(&out_fd, &fd, opened)) {
    close(opened);
    return fd;
  }
  atomic_store(&out_pid, pid);
  return opened;
}

// "<object> <offset>" at a function's first call, written at once: an engine ended
// by a signal keeps what it recorded.
void __cyg_profile_func_enter(void* fn, void* site) {
  (void)site;
  const uintptr_t key = (uintptr_t)fn;
  uint32_t at = (uint32_t)((key >> 4) * 2654435761u) & (SLOTS - 1);
  for (uint32_t probes = 0; probes < SLOTS; ++probes, at = (at + 1) & (SLOTS - 1)) {
    uintptr_t now = atomic_load_explicit(&seen[at], memory_order_relaxed);
    if (now == key) return;
    if (now != 0) continue;
    if (!atomic_compare_exchange_strong(&seen[at], &now, key)) {
      if (now == key) return;
      continue;
    }
    Dl_info info;
    const int fd = output();
    if (fd < 0 || !dladdr(fn, &info) || !info.dli_fname) return;
    char line[4200];
    const int n = snprintf(line, sizeof line, "%s %lx\n", info.dli_fname,
                           (unsigned long)(key - (uintptr_t)info.dli_fbase));
    if (n > 0 && n < (int)sizeof line) (void)!write(fd, line, (size_t)n);
    return;
  }
}

void __cyg_profile_func_exit(void* fn, void* site) {
  (void)fn;
  (void)site;
}
EOF
gcc -O2 -fPIC -Wall -Wextra -c "$tree/first_calls.c" -o "$tree/first_calls.o"

"${pin[@]}" cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHA_CODE_LAYOUT=OFF -DHA_WERROR=OFF \
  -DHA_TESTS=ON -DHA_BENCHMARKS=ON -DCMAKE_C_FLAGS=-finstrument-functions -DCMAKE_CXX_FLAGS=-finstrument-functions \
  -DCMAKE_EXE_LINKER_FLAGS="$tree/first_calls.o" -DCMAKE_SHARED_LINKER_FLAGS="$tree/first_calls.o" >/dev/null
"${pin[@]}" cmake --build "$tree" -j "$jobs" --target file_sync_rsync_bench haengine_doubles z_sender

records="$tree/first_calls"
rm -rf "$records" "$tree/bench"
mkdir -p "$records"
# Smaller trees than the benchmark's own: the functions a run calls, not its time.
HA_FIRST_CALLS_DIR="$records" HA_BENCH_DIR="$tree/bench" HA_BENCH_CASES=initial,small HA_BENCH_RUNS=1 \
  HA_BENCH_FILES=2000 HA_BENCH_BYTES=$((64 << 20)) HA_BENCH_SMALL_FILES=2000 HA_BENCH_SETTLE_S=0 \
  "${pin[@]}" "$tree/bin/file_sync_rsync_bench"

python3 - "$records" "$tree" "$release" cmake/code_order.txt <<'EOF'
import os, re, subprocess, sys
records, tree, release, out = sys.argv[1:5]

def symbols(path):
    """Function symbols of an object: address -> names (aliases share an address)."""
    by_addr = {}
    nm = subprocess.run(["nm", "--defined-only", path], capture_output=True, text=True, check=True)
    for line in nm.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TtWw":
            by_addr.setdefault(int(parts[0], 16), []).append(parts[2])
    return by_addr

ours = os.path.join(tree, "bin", "haengine_doubles")
tables, order, placed = {}, [], set()
# Only the engines' processes: the benchmark itself and rsync are not laid out.
for name in sorted(os.listdir(records), key=lambda n: int(n.split(".")[0])):
    rows = [l.rsplit(" ", 1) for l in open(os.path.join(records, name)) if " " in l]
    if not any(os.path.realpath(obj) == os.path.realpath(ours) for obj, _ in rows):
        continue
    for obj, offset in rows:
        obj = os.path.realpath(obj)
        if not obj.startswith(tree + "/"):
            continue
        if obj not in tables:
            tables[obj] = symbols(obj)
        for sym in tables[obj].get(int(offset, 16), []):
            if sym not in placed and not sym.startswith("__cyg_profile"):
                placed.add(sym)
                order.append(sym)
if not order:
    sys.exit("no engine process recorded a call")

clones, present = {}, None
if release:
    present = set()
    pattern = re.compile(r"^(.+)\.(?:constprop|isra|part)\.\d+(?:\.(?:constprop|isra|part)\.\d+)*$")
    objects = [os.path.join(release, "bin", "haengine_doubles"), os.path.join(release, "bin", "haengine")]
    objects += [os.path.join(release, "lib", f) for f in os.listdir(os.path.join(release, "lib")) if ".so" in f]
    for obj in objects:
        if os.path.isfile(obj):
            for names in symbols(obj).values():
                for sym in names:
                    present.add(sym)
                    m = pattern.match(sym)
                    if m:
                        clones.setdefault(m.group(1), set()).add(sym)
# Names of the list before that this run did not record (the archives' functions, which
# the instrumented tree cannot see, appended from page-fault profiles) keep their place
# after the recorded ones.
former = open(out).read().split() if os.path.exists(out) else []
with open(out, "w") as f:
    for sym in order:
        if present is None or sym in present:  # else inlined everywhere in that build
            f.write(sym + "\n")
        for clone in sorted(clones.get(sym, ())):
            if clone not in placed:
                placed.add(clone)
                f.write(clone + "\n")
    for sym in former:
        if sym not in placed:
            placed.add(sym)
            f.write(sym + "\n")
print(f"{out}: {sum(1 for _ in open(out))} functions")
EOF
