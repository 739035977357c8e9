#!/usr/bin/env bash
# scripts/include_floors.sh on a tiny fake tree: an upward include fails and is listed,
# downward, sideways, beside-the-file and unknown includes pass, the allow-list accepts.
set -euo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/scripts/include_floors.sh
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mk() { mkdir -p "$(dirname "$t/$1")"; printf '%s\n' "$2" > "$t/$1"; }
mk platform/include/platform/p.h '#include <vector>'
mk support/tlog/include/tlog/t.h '#include "platform/p.h"'
mk common/utl/include/utl/u.h '#include "tlog/t.h"'
mk engine/haengine/service/include/service/s.h '#include "utl/u.h"'
mk engine/haengine/transport/include/transport/x.h '#include "scenario_conf/c.h"'
mk engine/haengine/scenario_conf/include/scenario_conf/c.h '#include "transport/x.h"'
mk engine/haengine/app/main.cpp '#include "service/s.h"'
mk platform/src/p.cpp '#include "local.h"
#include "unknown/h.h"
#include <platform/p.h>'
mk platform/src/local.h ''
out=$("$script" "$t" 2>&1) || { echo "clean tree failed: $out"; exit 1; }

mk platform/vazed/src/d.cpp '#include "platform/p.h"
  #  include <utl/u.h>'
mk engine/haengine/scenario_conf/runtime/src/r.cpp '#include "service/s.h"'
if out=$("$script" "$t" 2>&1); then echo "upward includes passed"; exit 1; fi
grep -qx 'platform/vazed/src/d.cpp:2: utl/u.h (platform -> common, common/utl/include/utl/u.h)' <<<"$out" ||
  { echo "missing platform offender: $out"; exit 1; }
grep -q '^engine/haengine/scenario_conf/runtime/src/r.cpp:1: service/s.h (engine -> service' <<<"$out" ||
  { echo "missing engine offender: $out"; exit 1; }
[ "$(grep -c ': .* -> ' <<<"$out")" = 2 ] || { echo "unexpected offenders: $out"; exit 1; }

mkdir -p "$t/scripts"
printf '# accepted\nplatform/vazed/src/d.cpp utl/u.h\n' > "$t/scripts/include_floors.allow"
if out=$("$script" "$t" 2>&1); then echo "allow-list hid an unlisted offender"; exit 1; fi
grep -q 'd.cpp' <<<"$out" && { echo "allowed offender listed: $out"; exit 1; }
echo 'engine/haengine/scenario_conf/runtime/src/r.cpp service/s.h' >> "$t/scripts/include_floors.allow"
out=$("$script" "$t" 2>&1) || { echo "allowed tree failed: $out"; exit 1; }
echo ok
