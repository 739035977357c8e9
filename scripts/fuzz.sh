#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs one or all of them.
#   ./scripts/fuzz.sh [TARGET] [SECONDS]     TARGET: e.g. volumes (all when omitted or "all")
#   ./scripts/fuzz.sh changed REV [SECONDS]  the targets of every folder changed since REV
#   FUZZ_PARALLEL=N   runs N targets at a time (default 3); FUZZ_JOBS=N builds with N jobs.
# Without SECONDS a run of several targets fits FUZZ_BUDGET seconds (default 3600, the
# build included): the time a target gets is what is left after the build, shared out
# over the rounds of FUZZ_PARALLEL targets, less a fifth for the merges (at least 10 s).
# The end prints a table: target, inputs a second, edges, findings.
# Crashes, leaks, undefined behaviour and slow inputs land in $FUZZ_WORK/<target>/findings
# (default /tmp/ha-fuzz) as crash-*, leak-*, timeout-*, oom-*, with the run's log; any of
# them makes the script exit 1. A finding is fixed in the code and its input copied to the
# target's fuzz/corpus/<name>/.
# Each target runs in a mount namespace of its own, on two small memory file systems that
# vanish with it: its scratch (TMPDIR, its working directory: FUZZ_SCRATCH_MB,
# FUZZ_SCRATCH_INODES) and the run's inputs (the new ones and the merged corpus:
# FUZZ_CORPUS_MB, FUZZ_CORPUS_INODES). A target that fills them fails alone; the machine's
# disks and /dev/shm keep their space and inodes.
# After each run the inputs that add coverage are merged into a copy of the target's corpus,
# which is dropped unless FUZZ_KEEP_CORPUS=1 (then $FUZZ_WORK/<target>/corpus); with
# FUZZ_UPDATE_CORPUS=1 they are merged into fuzz/corpus/<name>/ itself, ready to commit.
set -euo pipefail
cd "$(dirname "$0")/.."

# One target inside its private mount namespace: $1 target, $2 its corpus (may be empty),
# $3 its work folder (log and findings).
run_one() {
  local t=$1 corpus=$2 out=$3 base scratch inputs rc=0
  base=$(mktemp -d "${FUZZ_MOUNT_BASE:-/tmp}/ha-fuzz-$t.XXXXXX")
  scratch="$base/scratch" inputs="$base/inputs"
  # The mounts go with the namespace in any case; the empty mount points here.
  trap "umount -q --lazy '$scratch' '$inputs' 2>/dev/null; rm -rf '$base'" EXIT
  mkdir "$scratch" "$inputs"
  mount -t tmpfs -o "size=${FUZZ_SCRATCH_MB:-256}m,nr_inodes=${FUZZ_SCRATCH_INODES:-32768},mode=0700" \
    ha-fuzz-scratch "$scratch"
  mount -t tmpfs -o "size=${FUZZ_CORPUS_MB:-512}m,nr_inodes=${FUZZ_CORPUS_INODES:-65536},mode=0700" \
    ha-fuzz-inputs "$inputs"
  mkdir -p "$inputs/new" "$inputs/corpus" "$scratch/run"
  # The run's own folder first: new inputs are written there, the repository's corpus is only read.
  (cd "$scratch/run" && TMPDIR="$scratch/run" "$FUZZ_BUILD/bin/${t}_fuzz" "$inputs/new" ${corpus:+"$corpus"} \
    -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$out/findings/" \
    -print_final_stats=1 >"$out/log.txt" 2>&1) || rc=1
  # Keep what the run learnt: only inputs that add coverage join the corpus.
  local into="$inputs/corpus" before
  if [ "${FUZZ_UPDATE_CORPUS:-0}" = 1 ] && [ -n "$corpus" ]; then
    into="$corpus"
  elif [ -n "$corpus" ]; then
    cp -a "$corpus/." "$into/"
  fi
  before=$(find "$into" -type f | wc -l)
  # A clean scratch for the merge: the run may have filled it.
  rm -rf "$scratch/run"
  mkdir "$scratch/merge"
  if (cd "$scratch/merge" && TMPDIR="$scratch/merge" "$FUZZ_BUILD/bin/${t}_fuzz" -merge=1 -rss_limit_mb=2048 -timeout=10 \
      "$into" "$inputs/new" >"$out/merge.txt" 2>&1); then
    echo "$(( $(find "$into" -type f | wc -l) - before ))" >"$out/merged"
    if [ "${FUZZ_KEEP_CORPUS:-0}" = 1 ] && [ "$into" = "$inputs/corpus" ]; then cp -a "$into" "$out/corpus"; fi
  else
    echo failed >"$out/merged"
    rc=1
  fi
  return $rc
}

# What a finished run prints: one block, so parallel runs do not interleave.
report() {
  local t=$1 out=$2 rc=$3 text
  text="== $t"$'\n'
  [ "$rc" -eq 0 ] || text+="   finding: see $out/findings and $out/log.txt"$'\n'
  text+=$(grep -aE "^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|cov: " "$out/log.txt" |
    tail -4 | sed 's/^/   /' || true)$'\n'
  case $(cat "$out/merged" 2>/dev/null || echo failed) in
    failed) text+="   merge failed: see $out/merge.txt"$'\n' ;;
    *) text+="   corpus: $(cat "$out/merged") new inputs merged"$'\n' ;;
  esac
  printf '%s' "$text"
}

./scripts/setup.sh
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || {
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$p"; }
done
started=$SECONDS
target=${1:-all}
seconds=${2:-}
changed=()
if [ "$target" = changed ]; then
  [ -n "${2:-}" ] || { echo "fuzz.sh changed: which commit?" >&2; exit 2; }
  seconds=${3:-}
  # A changed file names the targets of the nearest folder above it that has fuzz/.
  mapfile -t changed < <(git diff --name-only "$2" -- | while read -r f; do
    d=$(dirname "$f")
    while [ "$d" != . ] && [ ! -d "$d/fuzz" ]; do d=$(dirname "$d"); done
    [ -d "$d/fuzz" ] && find "$d/fuzz" -maxdepth 1 -name '*_fuzz.cpp' -printf '%f\n'
  done | sed 's/_fuzz\.cpp$//' | sort -u)
  [ "${#changed[@]}" -gt 0 ] || { echo "fuzz.sh: no fuzz target changed since $2"; exit 0; }
fi
export FUZZ_BUILD="$PWD/build/fuzz"
CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHA_FUZZ=ON >/dev/null
case $target in
  all) cmake --build "$FUZZ_BUILD" -j "${FUZZ_JOBS:-$(nproc)}" ;;
  changed) cmake --build "$FUZZ_BUILD" -j "${FUZZ_JOBS:-$(nproc)}" --target "${changed[@]/%/_fuzz}" ;;
  *) cmake --build "$FUZZ_BUILD" -j "${FUZZ_JOBS:-$(nproc)}" --target "${target}_fuzz" ;;
esac
work=$(realpath -m "${FUZZ_WORK:-/tmp/ha-fuzz}")
mapfile -t targets < <(find "$FUZZ_BUILD/bin" -maxdepth 1 -name '*_fuzz' -type f -printf '%f\n' | sed 's/_fuzz$//' | sort)
case $target in
  all) ;;
  changed) targets=("${changed[@]}") ;;
  *) targets=("$target") ;;
esac
parallel=${FUZZ_PARALLEL:-3}
if [ -z "$seconds" ]; then
  if [ "${#targets[@]}" -eq 1 ]; then
    seconds=600
  else
    rounds=$(( (${#targets[@]} + parallel - 1) / parallel ))
    left=$(( ${FUZZ_BUDGET:-3600} - (SECONDS - started) ))
    seconds=$(( left * 4 / 5 / rounds ))
    [ "$seconds" -ge 10 ] || seconds=10
  fi
fi
export FUZZ_SECONDS=$seconds
echo "fuzz.sh: ${#targets[@]} targets, $FUZZ_SECONDS s each, $parallel at a time"
# Sanitizer reports are fatal (the build also stops recovering from undefined behaviour).
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# scripts/lsan.supp holds third-party leaks only.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
# A private mount namespace: as root directly, otherwise inside a user namespace.
ns=(unshare --mount --propagation private)
if ! "${ns[@]}" true 2>/dev/null; then
  ns=(unshare --user --map-root-user --mount --propagation private)
  "${ns[@]}" true 2>/dev/null || {
    echo "fuzz.sh: no mount namespace here (unshare failed): the targets' scratch cannot be bounded" >&2
    exit 1
  }
fi
export -f run_one
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  corpus=$(find "$PWD" -path "$PWD/build" -prune -o -type d -path "*/fuzz/corpus/$t" -print | head -1)
  out="$work/$t"
  rm -rf "$out"
  mkdir -p "$out/findings"
  (
    rc=0
    "${ns[@]}" bash -c 'set -euo pipefail; run_one "$@"' run_one "$t" "$corpus" "$out" || rc=1
    echo "$rc" >"$out/status"
    report "$t" "$out" "$rc"
  ) &
  running=$((running + 1))
done
wait
status=0
printf '\n%-28s %12s %8s %9s\n' target inputs/s edges findings
for t in "${targets[@]}"; do
  [ "$(cat "$work/$t/status" 2>/dev/null || echo 1)" = 0 ] || status=1
  log="$work/$t/log.txt"
  # A run cut short by a finding may lack either line.
  rate=$(grep -aoE '^stat::average_exec_per_sec: *[0-9]+' "$log" 2>/dev/null | grep -oE '[0-9]+$' | tail -1 || true)
  edges=$(grep -aoE 'cov: [0-9]+' "$log" 2>/dev/null | tail -1 | grep -oE '[0-9]+$' || true)
  found=$(find "$work/$t/findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) 2>/dev/null | wc -l)
  printf '%-28s %12s %8s %9s\n' "$t" "${rate:--}" "${edges:--}" "$found"
done
echo "fuzz.sh: $(( SECONDS - started )) s in all"
exit $status
