#!/usr/bin/env bash
# scripts/service_free.sh on a tiny fake tree: the HA core's and the cluster's
# sources may include anything but the service's headers; one that does fails
# and is listed, in a source, a header or a test.
set -euo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/scripts/service_free.sh
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mk() { mkdir -p "$(dirname "$t/$1")"; printf '%s\n' "$2" > "$t/$1"; }
mk engine/haengine/ha_core/src/h.cpp '#include "replication/scenario_context.h"
#include "ha_core/zkha.h"
// #include "service/replicator.h" in a comment does not count'
mk engine/haengine/service/src/s.cpp '#include "service/replicator.h"'
out=$("$script" "$t" 2>&1) || { echo "clean tree failed: $out"; exit 1; }
mk engine/haengine/ha_core/include/ha_core/h.h '  #  include <service/engine_env.h>'
mk common/common2/ms_cluster/tests/c_test.cpp '#include "service/ms_cluster.h"'
if out=$("$script" "$t" 2>&1); then echo "includes of the service passed"; exit 1; fi
grep -q '^engine/haengine/ha_core/include/ha_core/h.h:1:' <<<"$out" || { echo "missing HA core offender: $out"; exit 1; }
grep -q '^common/common2/ms_cluster/tests/c_test.cpp:1:' <<<"$out" || { echo "missing cluster offender: $out"; exit 1; }
echo ok
