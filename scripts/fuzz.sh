#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs one or all of them.
#   ./scripts/fuzz.sh [TARGET] [SECONDS]     TARGET: e.g. volumes (all when omitted or "all")
# New inputs go to $FUZZ_WORK (default /tmp/ha-fuzz/<target>), never into the repository;
# crashes, leaks and slow inputs land there as crash-*, leak-*, timeout-*, oom-*.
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
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHA_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
work=${FUZZ_WORK:-/tmp/ha-fuzz}
mapfile -t targets < <(find "$build/bin" -maxdepth 1 -name '*_fuzz' -type f -printf '%f\n' | sed 's/_fuzz$//' | sort)
[ "$target" = all ] || targets=("$target")
status=0
for t in "${targets[@]}"; do
  corpus=$(find . -path ./build -prune -o -type d -path "*/fuzz/corpus/$t" -print | head -1)
  out="$work/$t"
  mkdir -p "$out/new" "$out/findings"
  echo "== $t for ${seconds}s (corpus $corpus, work $out)"
  # The run's own folder first: new inputs are written there, the repository's corpus is only read.
  if ! "$build/bin/${t}_fuzz" "$out/new" ${corpus:+"$corpus"} -max_total_time="$seconds" \
      -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$out/findings/" -print_final_stats=1 \
      >"$out/log.txt" 2>&1; then
    status=1
    echo "   finding: see $out/findings and $out/log.txt"
  fi
  grep -E "^stat::(number_of_executed_units|peak_rss_mb)|cov: " "$out/log.txt" | tail -3 | sed 's/^/   /'
done
exit $status
