#!/usr/bin/env bash
# scripts/own_process.sh on a tiny fake tree: a suite marked to run apart passes
# elsewhere when a comment above says why; in a program whose suites share one
# process a mark fails, and so does a mark without its reason.
set -euo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/scripts/own_process.sh
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mk() { mkdir -p "$(dirname "$t/$1")"; printf '%s\n' "$2" > "$t/$1"; }
mk tests/e2e/a_test.cpp '#include "test_process.h"
// Engine processes: a process of its own.
HA_TEST_OWN_PROCESS(a);
HA_TEST_OWN_PROCESS(b);'
mk engine/haengine/service/tests/s_test.cpp '// HA_TEST_OWN_PROCESS(s) in a comment does not count'
out=$("$script" "$t" 2>&1) || { echo "clean tree failed: $out"; exit 1; }
mk engine/haengine/service/tests/s_test.cpp '// Shares state.
HA_TEST_OWN_PROCESS(s);'
mk tests/e2e/c_test.cpp '#include "test_process.h"

HA_TEST_OWN_PROCESS(c);'
if out=$("$script" "$t" 2>&1); then echo "marks passed"; exit 1; fi
grep -q '^engine/haengine/service/tests/s_test.cpp:2:' <<<"$out" || { echo "missing shared-process offender: $out"; exit 1; }
grep -q '^tests/e2e/c_test.cpp:3: no reason' <<<"$out" || { echo "missing mark without reason: $out"; exit 1; }
grep -q 'a_test' <<<"$out" && { echo "a mark with its reason listed: $out"; exit 1; }
echo ok
