#!/usr/bin/env bash
# scripts/include_floors.sh on a tiny fake tree whose floors and folders are the tables
# of its docs/layout.md: an upward include fails and is listed, downward, sideways,
# beside-the-file and unknown includes pass, the allow-list accepts; a folder takes its
# floor from its row, and a source in a folder without one fails.
set -euo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/scripts/include_floors.sh
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mk() { mkdir -p "$(dirname "$t/$1")"; printf '%s\n' "$2" > "$t/$1"; }
mk docs/layout.md '# Layout

## Floors

| floor | name | holds |
|---|---|---|
| 0 | platform | stand-ins |
| 1 | support | support |
| 2 | common | common |
| 4 | engine | the engine |
| 6 | service | the scenario objects |
| 7 | program | programs |

## Folders

| folder | floor | library | subsystems | state |
|---|---|---|---|---|
| `platform` | platform | `platform` | | built |
| `support/tlog/` | support | `tlog` | 1 | built |
| `common` | common | | | built |
| `engine` | engine | | | built |
| `engine/haengine/service` | service | `service` | 7 | built |
| `engine/haengine/app` | program | `haengine` | 7 | built |

## Subsystems

| # | subsystem | folders |
|---|---|---|
| 7 | `engine/haengine/notifier` | service |'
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

# A folder without a row has no floor, even with nothing to include; its row gives it one.
mk engine/haengine/notifier/src/n.cpp '#include "service/s.h"'
mk tools/relayconf/r.cpp ''
if out=$("$script" "$t" 2>&1); then echo "sources without a floor passed"; exit 1; fi
grep -qx 'tools/relayconf: no floor (its folder has no row in docs/layout.md)' <<<"$out" ||
  { echo "missing folder without a floor: $out"; exit 1; }
grep -q '^engine/haengine/notifier/src/n.cpp:1: service/s.h (engine -> service' <<<"$out" ||
  { echo "missing engine offender: $out"; exit 1; }
sed -i 's/^| `engine` | engine |/| `tools` | program | | | planned |\n| `engine` | engine |/' "$t/docs/layout.md"
sed -i 's/^| `engine\/haengine\/app` |/| `engine\/haengine\/notifier` | service | `notifier` | 16 | planned |\n&/' "$t/docs/layout.md"
out=$("$script" "$t" 2>&1) || { echo "folders with rows failed: $out"; exit 1; }
echo ok
