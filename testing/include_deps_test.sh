#!/usr/bin/env bash
# scripts/include_deps.sh on a tiny fake tree: includes of declared libraries, of the
# library's own headers, beside the file and of no library pass, and so does a
# program's folder whose library is <program>_core; an undeclared include (also one
# that a declared library passes on publicly), a public header needing a private
# dependency, a public dependency no header needs and names that differ from their
# folder fail, each listed; so do two libraries that depend on each other, through
# includes or through their declarations, directly or through a third.
set -euo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/scripts/include_deps.sh
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mk() { mkdir -p "$(dirname "$t/$1")"; printf '%s\n' "$2" > "$t/$1"; }
mk platform/CMakeLists.txt 'ha_library(platform SHARED PRIVATE_DEPS pthread)  # the seam'
mk platform/include/platform/p.h '#include <vector>'
mk support/tlog/CMakeLists.txt 'ha_library(tlog SHARED PRIVATE_DEPS platform)'
mk support/tlog/include/tlog/t.h ''
mk support/tlog/src/t.cpp '#include "platform/p.h"
#include "tlog/t.h"
#include "local.h"
#include "unknown/h.h"
#include <vector>'
mk support/tlog/src/local.h ''
mk common/utl/CMakeLists.txt '# the core
ha_library(utl STATIC DEPS tlog
           PRIVATE_DEPS platform OpenSSL::Crypto)
ha_tests(utl DEPS utl)'
mk common/utl/include/utl/u.h '#include "tlog/t.h"'
mk common/utl/src/u.cpp '  #  include <platform/p.h>'
mk engine/vazed/CMakeLists.txt 'ha_library(vazed_core STATIC PRIVATE_DEPS utl)
add_executable(vazed main/main.cpp)'
mk engine/vazed/include/vazed/v.h ''
mk engine/vazed/src/v.cpp '#include "utl/u.h"
#include "vazed/v.h"'
mk engine/vazed/main/main.cpp '#include "platform/p.h"'
out=$("$script" "$t" 2>&1) || { echo "clean tree failed: $out"; exit 1; }
clean=$(mktemp -d)
# The names as they are now: t names the clean copy below.
trap "rm -rf '$t' '$clean'" EXIT
cp -r "$t/." "$clean"

mk engine/conf/CMakeLists.txt 'ha_library(conf STATIC DEPS utl)'
mk engine/conf/include/conf/c.h ''
mk engine/sync/CMakeLists.txt 'ha_library(sync STATIC PRIVATE_DEPS utl)'
mk engine/sync/src/s.cpp '#include "utl/u.h"
#include "conf/c.h"
#include "tlog/t.h"'
mk common/utl/include/utl/u2.h '#include "platform/p.h"'
mk engine/stats/CMakeLists.txt 'ha_library(haestats STATIC)'
mk engine/journal/CMakeLists.txt 'ha_library(journal STATIC)'
mk engine/journal/include/journal_exec/j.h ''
if out=$("$script" "$t" 2>&1); then echo "offending tree passed"; exit 1; fi
expected=(
  'engine/sync/src/s.cpp:2: conf/c.h (sync does not declare conf)'
  'engine/sync/src/s.cpp:3: tlog/t.h (sync does not declare tlog)'
  'common/utl/include/utl/u2.h:1: platform/p.h (a public header of utl: platform belongs among its DEPS)'
  'engine/conf/CMakeLists.txt: utl is among the DEPS of conf, which no public header needs (PRIVATE_DEPS)'
  'engine/stats/CMakeLists.txt: the library haestats is not named after its folder'
  'engine/journal/include: holds journal_exec instead of journal/ alone'
)
for e in "${expected[@]}"; do
  grep -qxF "$e" <<<"$out" || { echo "missing: $e"; echo "$out"; exit 1; }
done
[ "$(grep -vc '^include_deps:' <<<"$out")" = "${#expected[@]}" ] || { echo "unexpected offenders: $out"; exit 1; }

# Cycles, on the clean tree: each library declares the other, so only the cycle fails.
t=$clean
mk engine/ha/CMakeLists.txt 'ha_library(ha STATIC PRIVATE_DEPS svc utl)'
mk engine/ha/include/ha/h.h ''
mk engine/ha/src/h.cpp '#include "svc/s.h"'
mk engine/svc/CMakeLists.txt 'ha_library(svc STATIC PRIVATE_DEPS ha)'
mk engine/svc/include/svc/s.h ''
mk engine/svc/src/s.cpp '#include "ha/h.h"'
if out=$("$script" "$t" 2>&1); then echo "two libraries including each other passed"; exit 1; fi
e='ha -> svc -> ha: libraries that depend on each other (DEPS, PRIVATE_DEPS or includes)'
grep -qxF "$e" <<<"$out" || { echo "missing: $e"; echo "$out"; exit 1; }
[ "$(grep -vc '^include_deps:' <<<"$out")" = 1 ] || { echo "unexpected offenders: $out"; exit 1; }
# Undeclared, the includes alone still make the cycle (beside the undeclared includes).
mk engine/ha/CMakeLists.txt 'ha_library(ha STATIC PRIVATE_DEPS utl)'
mk engine/svc/CMakeLists.txt 'ha_library(svc STATIC)'
if out=$("$script" "$t" 2>&1); then echo "an undeclared cycle passed"; exit 1; fi
grep -qxF "$e" <<<"$out" || { echo "missing: $e"; echo "$out"; exit 1; }
# Declarations alone, through a third library on a lower floor.
mk engine/ha/src/h.cpp ''
mk engine/svc/src/s.cpp ''
mk engine/ha/CMakeLists.txt 'ha_library(ha STATIC PRIVATE_DEPS svc)'
mk engine/svc/CMakeLists.txt 'ha_library(svc STATIC PRIVATE_DEPS utl)'
mk common/utl/CMakeLists.txt 'ha_library(utl STATIC DEPS tlog PRIVATE_DEPS platform ha)'
if out=$("$script" "$t" 2>&1); then echo "a declared cycle of three passed"; exit 1; fi
e='utl -> ha -> svc -> utl: libraries that depend on each other (DEPS, PRIVATE_DEPS or includes)'
grep -qxF "$e" <<<"$out" || { echo "missing: $e"; echo "$out"; exit 1; }
[ "$(grep -vc '^include_deps:' <<<"$out")" = 1 ] || { echo "unexpected offenders: $out"; exit 1; }
echo ok
