#!/usr/bin/env bash
# Fails when the HA core's sources (engine/haengine/ha_core, its tests aside)
# test the application type (by its VKF_APP_ name, by a name of its own such
# as app_custom, or against a number: "app >= 1", "app_type == 12",
# "application() != 11") more often than the list of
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
# What an application-type test looks like.
pattern='VKF_APP_|\bapp_(file_server|exchange|oracle|db2|sql|iis|control_service|hyper_v|share_?point|vcenter|crm|full_system|custom)\b'
pattern+='|\b(app|app_type|application\(\))[[:space:]]*(==|!=|<=|>=|<|>)[[:space:]]*[0-9]'
pattern+='|[0-9][[:space:]]*(==|!=|<=|>=|<|>)[[:space:]]*([[:alnum:]_]+(\.|->))*(app|app_type|application)\b'
declare -A allowed=()
if [ -f scripts/ha_core_app_branches.txt ]; then
  while read -r path count; do
    [ -n "${path:-}" ] && [ "${path:0:1}" != "#" ] && allowed[$path]=$count
  done < scripts/ha_core_app_branches.txt
fi
failed=0
while IFS= read -r -d '' f; do
  n=$(grep -cE "$pattern" "$f" || true)
  [ "$n" -gt "${allowed[$f]:-0}" ] || continue
  echo "$f: $n application-type tests, ${allowed[$f]:-0} allowed"
  grep -nE "$pattern" "$f" | sed "s|^|$f:|"
  failed=1
done < <(find "$core" -path "$core/tests" -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) -print0 | sort -z)
if [ $failed -ne 0 ]; then
  echo "ha_core_app_free: the HA core tests application types (see above); move the step to the family" >&2
  exit 1
fi
