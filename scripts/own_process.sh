#!/usr/bin/env bash
# Fails on a test suite marked to run each test in a process of its own
# (HA_TEST_OWN_PROCESS, testing/test_process.h) where process-wide state has an
# owner instead: in the test programs whose suites all share one process, a
# mark is a new process-wide slot; elsewhere a mark must say why, in the
# comment right above it (or above the marks it stands with). Lists each.
#   scripts/own_process.sh [TREE]     (TREE defaults to the checkout)
set -euo pipefail
tree=${1:-"$(dirname "$0")/.."}
cd "$tree"
shared=(engine/haengine/executor engine/haengine/haengine_notifier engine/haengine/journal_exec
        engine/haengine/replication engine/haengine/scenario_conf_runtime engine/haengine/service
        engine/haengine/storage_utilities engine/haengine/transport)
mark='^[[:space:]]*HA_TEST_OWN_PROCESS\('
bad=0
present=()
for f in "${shared[@]}"; do [ -d "$f" ] && present+=("$f"); done
if [ ${#present[@]} -gt 0 ] &&
   found=$(grep -rnE "$mark" --include='*.cpp' --include='*.cc' --include='*.h' "${present[@]}"); then
  printf '%s: in a program whose suites share one process\n' "$found"
  bad=1
fi
# A mark with neither a comment nor another mark right above it.
while IFS= read -r -d '' f; do
  awk -v f="$f" -v m="$mark" '
    $0 ~ m && prev !~ /^[[:space:]]*\/\// && prev !~ m { printf "%s:%d: no reason above the mark\n", f, NR; bad = 1 }
    { prev = $0 }
    END { exit bad }' "$f" || bad=1
done < <(grep -rlZE "$mark" --include='*.cpp' --include='*.cc' --include='*.h' --exclude-dir=build --exclude-dir=.git \
           --exclude=test_process.h . 2>/dev/null | sed -z 's|^\./||')
if [ "$bad" -ne 0 ]; then
  echo "own_process: suites marked to run apart (see above); give the state an owner reset between tests" >&2
  exit 1
fi
