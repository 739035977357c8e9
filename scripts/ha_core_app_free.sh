#!/usr/bin/env bash
# Fails when the HA core's sources (engine/haengine/ha_core, its tests aside)
# test the application type by name (VKF_APP_...) more often than the list of
# branches still to move allows: a step that differs by application belongs
# to that application's family (application_services/ha_resource.h), which
# the core asks its registry for. The list (scripts/ha_core_app_branches.txt,
# "path count" a line) only shrinks; each offending file is listed with its
# lines.
#   scripts/ha_core_app_free.sh [TREE]     (TREE defaults to the checkout)
set -euo pipefail
tree=${1:-"$(dirname "$0")/.."}
cd "$tree"
core=engine/haengine/ha_core
[ -d "$core" ] || exit 0
declare -A allowed=()
if [ -f scripts/ha_core_app_branches.txt ]; then
  while read -r path count; do
    [ -n "${path:-}" ] && [ "${path:0:1}" != "#" ] && allowed[$path]=$count
  done < scripts/ha_core_app_branches.txt
fi
failed=0
while IFS= read -r -d '' f; do
  n=$(grep -c 'VKF_APP_' "$f" || true)
  [ "$n" -gt "${allowed[$f]:-0}" ] || continue
  echo "$f: $n application-type tests, ${allowed[$f]:-0} allowed"
  grep -n 'VKF_APP_' "$f" | sed "s|^|$f:|"
  failed=1
done < <(find "$core" -path "$core/tests" -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) -print0 | sort -z)
if [ $failed -ne 0 ]; then
  echo "ha_core_app_free: the HA core tests application types (see above); move the step to the family" >&2
  exit 1
fi
