#!/usr/bin/env bash
# Fails when the code raises a message id that the message file has no text for,
# listing each id with the first place that uses it.
#   scripts/message_ids.sh [TREE]     (TREE defaults to the checkout)
# Ids are quoted literals of two capitals and five digits ("ER00048") or "CMD" and four
# digits, in sources outside tests, fuzz targets and benchmarks; comments are skipped.
set -euo pipefail
tree=${1:-"$(dirname "$0")/.."}
cd "$tree"
messages=common/common1/utl/data/mess.txt
# The loader reads only lines inside a "$ <section>:<type>:start" ... ":end" pair,
# and the first text of an id wins: a line outside a section or a second text of
# an id is a text that never shows.
misplaced=$(awk '/^\$ .*:start/ { inside = 1; next } /^\$ .*:end/ { inside = 0; next }
                 /^"/ { if (!inside) print FILENAME ":" FNR ": outside a section: " $1
                        else if (seen[$1]++) print FILENAME ":" FNR ": a second text of " $1 }' "$messages")
if [ -n "$misplaced" ]; then
  printf '%s\n' "$misplaced"
  exit 1
fi
# Only the sections the message store knows are loaded: a text in another never shows.
sections=$(awk '/section_names\[\] = \{/ { on = 1; next } on && /^\};/ { exit } on' common/common1/utl/src/message_store.cpp |
  grep -oE '"[A-Za-z]+"' | tr -d '"')
[ -n "$sections" ] || { echo "the message store's section names cannot be read" >&2; exit 1; }
unknown=$(awk -v known="$(printf '%s ' $sections)" 'BEGIN { n = split(known, k, " "); for (i = 1; i <= n; ++i) ok[k[i]] = 1 }
                 /^\$ .*:start/ { split(substr($0, 3), f, ":"); if (!(f[1] in ok)) print FILENAME ":" FNR ": a section the store does not load: " f[1] }' "$messages")
if [ -n "$unknown" ]; then
  printf '%s\n' "$unknown"
  exit 1
fi
known=$(grep -oE '^"[A-Z0-9]+"' "$messages" | tr -d '"' | sort -u)
missing=$(find . \( -path ./build -o -path ./.git \) -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print |
  grep -vE '/(tests|fuzz|bench)/' | sort | tr '\n' '\0' |
  xargs -0 awk '{ sub(/\/\/.*/, ""); while (match($0, /"([A-Z][A-Z][0-9][0-9][0-9][0-9][0-9]|CMD[0-9][0-9][0-9][0-9])"/)) {
                    id = substr($0, RSTART + 1, RLENGTH - 2); if (!(id in seen)) { seen[id] = FILENAME ":" FNR; print id " " seen[id] }
                    $0 = substr($0, RSTART + RLENGTH) } }' |
  sort -u -k1,1 | join -v1 - <(printf '%s\n' "$known"))
if [ -n "$missing" ]; then
  echo "message ids without a text in $messages:"
  printf '  %s\n' "$missing"
  exit 1
fi
