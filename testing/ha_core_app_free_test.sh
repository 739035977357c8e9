#!/usr/bin/env bash
# scripts/ha_core_app_free.sh on a tiny fake tree: the HA core's tests and
# the families may name application types; a branch on one in the core's
# sources fails and is listed, beyond what the list of branches still to move
# allows for its file.
set -euo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/scripts/ha_core_app_free.sh
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mk() { mkdir -p "$(dirname "$t/$1")"; printf '%s\n' "$2" > "$t/$1"; }
mk engine/haengine/ha_core/src/task.cpp 'if (std::shared_ptr<ha_resource_i> family = _core.ha_resources().find(type)) family->stop(app, a, f);'
mk engine/haengine/ha_core/tests/task_test.cpp 'conf->set_header(mode, 1, VKF_APP_SQL, false);'
mk engine/haengine/application_services/src/ha_resources.cpp 'resources.add(VKF_APP_FILE_SERVER, family);'
out=$("$script" "$t" 2>&1) || { echo "clean tree failed: $out"; exit 1; }
mk engine/haengine/ha_core/src/release.cpp 'int a;
  if (conf.application() == VKF_APP_EXCHANGE) trace();'
mk engine/haengine/ha_core/include/ha_core/steps.h 'constexpr int32_t app_iis = VKF_APP_IIS;'
# The type tested without its VKF_APP_ name: the core's own name for it, or
# a number (a range of types, either side of the comparison).
mk engine/haengine/ha_core/src/checks.cpp 'if (app.app_type == app_custom) check();'
mk engine/haengine/ha_core/src/start.cpp 'const bool db_types = app >= 1 && app <= 10;
if (11 == conf.application()) full();
if (app.app_type!=12) other();'
if out=$("$script" "$t" 2>&1); then echo "application-type branches passed"; exit 1; fi
grep -q '^engine/haengine/ha_core/src/release.cpp:2:' <<<"$out" || { echo "missing source offender: $out"; exit 1; }
grep -q '^engine/haengine/ha_core/include/ha_core/steps.h:1:' <<<"$out" || { echo "missing header offender: $out"; exit 1; }
grep -q '^engine/haengine/ha_core/src/checks.cpp:1:' <<<"$out" || { echo "missing named-constant offender: $out"; exit 1; }
for line in 1 2 3; do
  grep -q "^engine/haengine/ha_core/src/start.cpp:$line:" <<<"$out" || { echo "missing numeric offender $line: $out"; exit 1; }
done
# Numbers beside other names are no application-type test.
rm "$t/engine/haengine/ha_core/src/checks.cpp" "$t/engine/haengine/ha_core/src/start.cpp" \
  "$t/engine/haengine/ha_core/src/release.cpp" "$t/engine/haengine/ha_core/include/ha_core/steps.h"
mk engine/haengine/ha_core/src/count.cpp 'if (apps.size() >= 1 && happy == 2 && app_count > 3) go(app, 10);'
out=$("$script" "$t" 2>&1) || { echo "other numbers failed: $out"; exit 1; }
mk engine/haengine/ha_core/src/release.cpp 'int a;
  if (conf.application() == VKF_APP_EXCHANGE) trace();'
mk engine/haengine/ha_core/include/ha_core/steps.h 'constexpr int32_t app_iis = VKF_APP_IIS;'
# A branch the list still allows passes; one more in the same file fails.
mkdir -p "$t/scripts"
printf '# still to move\nengine/haengine/ha_core/src/release.cpp 1\nengine/haengine/ha_core/include/ha_core/steps.h 1\n' \
  > "$t/scripts/ha_core_app_branches.txt"
out=$("$script" "$t" 2>&1) || { echo "allowed branches failed: $out"; exit 1; }
mk engine/haengine/ha_core/src/release.cpp 'if (conf.application() == VKF_APP_EXCHANGE) trace();
if (type == VKF_APP_HYPER_V) other();'
if out=$("$script" "$t" 2>&1); then echo "a branch beyond the list passed"; exit 1; fi
grep -q '^engine/haengine/ha_core/src/release.cpp:2:' <<<"$out" || { echo "missing new offender: $out"; exit 1; }
echo ok
