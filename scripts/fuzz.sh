#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs one or all of them.
#   ./scripts/fuzz.sh [TARGET] [SECONDS]     TARGET: e.g. volumes (all when omitted or "all")
# New inputs go to $FUZZ_WORK (default /tmp/ha-fuzz/<target>), never into the repository;
# crashes, leaks, undefined behaviour and slow inputs land there as crash-*, leak-*,
# timeout-*, oom-*, and any of them makes the script exit 1.
# After each run the inputs that add coverage are merged into $FUZZ_WORK/<target>/corpus
# (a copy of the target's fuzz/corpus/<name>/ plus them); with FUZZ_UPDATE_CORPUS=1 they
# are merged into fuzz/corpus/<name>/ itself, ready to commit.
# A finding is fixed in the code and its input copied to the target's fuzz/corpus/<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || {
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$p"; }
done
target=${1:-all}
seconds=${2:-600}
build="$PWD/build/fuzz"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHA_FUZZ=ON >/dev/null
if [ "$target" = all ]; then
  cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc)}"
else
  cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc)}" --target "${target}_fuzz"
fi
work=$(realpath -m "${FUZZ_WORK:-/tmp/ha-fuzz}")
mapfile -t targets < <(find "$build/bin" -maxdepth 1 -name '*_fuzz' -type f -printf '%f\n' | sed 's/_fuzz$//' | sort)
[ "$target" = all ] || targets=("$target")
# Sanitizer reports are fatal (the build also stops recovering from undefined behaviour).
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
scratch_base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_base=/dev/shm
status=0
for t in "${targets[@]}"; do
  corpus=$(find "$PWD" -path "$PWD/build" -prune -o -type d -path "*/fuzz/corpus/$t" -print | head -1)
  out="$work/$t"
  rm -rf "$out/corpus"
  mkdir -p "$out/new" "$out/findings" "$out/corpus"
  # Targets make their scratch folders under TMPDIR, and run in it: one per run, removed after it.
  # Memory-backed when the host has it: the targets' file work runs several times faster there.
  scratch=$(mktemp -d "${TMPDIR:-$scratch_base}/ha-fuzz-run.XXXXXX")
  echo "== $t for ${seconds}s (corpus $corpus, work $out)"
  # The run's own folder first: new inputs are written there, the repository's corpus is only read.
  if ! (cd "$scratch" && TMPDIR="$scratch" "$build/bin/${t}_fuzz" "$out/new" ${corpus:+"$corpus"} -max_total_time="$seconds" \
      -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$out/findings/" -print_final_stats=1 \
      >"$out/log.txt" 2>&1); then
    status=1
    echo "   finding: see $out/findings and $out/log.txt"
  fi
  grep -aE "^stat::(number_of_executed_units|peak_rss_mb)|cov: " "$out/log.txt" | tail -3 | sed 's/^/   /'
  # Keep what the run learnt: only inputs that add coverage join the corpus.
  into="$out/corpus"
  if [ "${FUZZ_UPDATE_CORPUS:-0}" = 1 ] && [ -n "$corpus" ]; then
    into="$corpus"
  elif [ -n "$corpus" ]; then
    cp -a "$corpus/." "$into/"
  fi
  before=$(find "$into" -type f | wc -l)
  if (cd "$scratch" && TMPDIR="$scratch" "$build/bin/${t}_fuzz" -merge=1 -rss_limit_mb=2048 -timeout=10 "$into" \
      "$out/new" >"$out/merge.txt" 2>&1); then
    echo "   corpus: $(( $(find "$into" -type f | wc -l) - before )) new inputs merged into $into"
  else
    status=1
    echo "   merge failed: see $out/merge.txt"
  fi
  rm -rf "$scratch"
done
exit $status
