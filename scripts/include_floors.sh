#!/usr/bin/env bash
# Fails on any #include that runs from a lower floor up to a higher one, listing each.
#   scripts/include_floors.sh [TREE]     (TREE defaults to the checkout)
# An include is mapped to the floor of the include/ directory it resolves to; one that
# resolves to no include/ directory of the tree (system, test-local) is not checked.
# TREE/scripts/include_floors.allow lists accepted offenders, "<file> <include>" a line.
set -euo pipefail
tree=${1:-"$(dirname "$0")/.."}
cd "$tree"
# Floors and folders come from docs/layout.md: its "Floors" table ("| <number> | <name> |",
# lowest first) and its "Folders" table ("| `<folder>` | <floor name> |"); a path takes
# the floor of its longest matching folder, and a source in no folder of the table fails.
layout=docs/layout.md
[ -f "$layout" ] || { echo "include_floors: no $layout" >&2; exit 1; }
names=$(awk '/^## / { section = $0 } section == "## Floors" && /^\| *[0-9]+ *\|/ {
  split($0, c, "|"); gsub(/ /, "", c[2]); gsub(/ /, "", c[3]); print c[2], c[3] }' "$layout")
floors=$(awk -v names="$names" '
  BEGIN { n = split(names, l, "\n"); for (i = 1; i <= n; i++) { split(l[i], f, " "); level[f[2]] = f[1] } }
  /^## / { section = $0 }
  section == "## Folders" && /^\| *`/ {
    split($0, c, "|"); dir = c[2]; floor = c[3]
    gsub(/[ `]/, "", dir); gsub(/ /, "", floor); sub(/\/$/, "", dir)
    if (!(floor in level)) { print "include_floors: " dir ": no floor named " floor > "/dev/stderr"; exit 1 }
    print level[floor], dir "/"
  }' "$layout")
[ -n "$floors" ] || { echo "include_floors: no folders in $layout" >&2; exit 1; }
allow=scripts/include_floors.allow
[ -f "$allow" ] || allow=/dev/null
prune=(-path ./build -prune -o -path ./.git -prune -o)
# "<floor> <header relative to its include dir>" for every public header.
headers=$(find . "${prune[@]}" -type d -name include -print | sed 's|^\./||' | sort | while read -r dir; do
  find "$dir" -type f | sed "s|^$dir/|$dir |"
done)
sources=$(find . "${prune[@]}" -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print |
  sed 's|^\./||' | sort)
[ -n "$sources" ] || exit 0
# The two lists reach awk through files: either is longer than one argument may be.
lists=$(mktemp -d)
trap 'rm -rf "$lists"' EXIT
printf '%s\n' "$sources" >"$lists/sources"
printf '%s\n' "$headers" >"$lists/headers"
# xargs: one grep over every source; -H keeps the file name even for one file.
printf '%s\n' "$sources" | tr '\n' '\0' | xargs -0 grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^>"]+[>"]' |
awk -v floors="$floors" -v names="$names" -v headersfile="$lists/headers" -v sourcesfile="$lists/sources" \
    -v allowfile="$allow" '
function floor_of(path,   best, len, i) {
  best = -1; len = -1
  for (i = 1; i <= nf; i++)
    if (index(path, fprefix[i]) == 1 && length(fprefix[i]) > len) { best = flevel[i]; len = length(fprefix[i]) }
  return best
}
function normalize(p,   n, parts, out, k, i) {
  n = split(p, parts, "/"); k = 0
  for (i = 1; i <= n; i++) {
    if (parts[i] == "." || parts[i] == "") continue
    if (parts[i] == "..") { if (k > 0) k--; continue }
    out[++k] = parts[i]
  }
  p = ""
  for (i = 1; i <= k; i++) p = p (i > 1 ? "/" : "") out[i]
  return p
}
BEGIN {
  n = split(floors, lines, "\n"); nf = 0
  for (i = 1; i <= n; i++) if (split(lines[i], f, " ") == 2) { nf++; flevel[nf] = f[1] + 0; fprefix[nf] = f[2] }
  n = split(names, lines, "\n")
  for (i = 1; i <= n; i++) { split(lines[i], f, " "); fname[f[1]] = f[2] }
  bad = 0
  n = 0
  while ((getline line < sourcesfile) > 0) if (line != "") lines[++n] = line
  for (i = 1; i <= n; i++) {
    present[lines[i]] = 1
    if (floor_of(lines[i]) >= 0) continue
    dir = lines[i]; sub(/\/[^\/]*$/, "", dir)
    if (!(dir in unplaced)) printf "%s: no floor (its folder has no row in docs/layout.md)\n", dir
    unplaced[dir] = 1; bad = 1
  }
  # A header name found in several include dirs resolves to the lowest of them.
  delete lines
  n = 0
  while ((getline line < headersfile) > 0) lines[++n] = line
  for (i = 1; i <= n; i++) {
    if (split(lines[i], f, " ") != 2) continue
    fl = floor_of(f[1] "/")
    if (fl < 0) continue
    if (!(f[2] in hfloor) || fl < hfloor[f[2]]) { hfloor[f[2]] = fl; hdir[f[2]] = f[1] }
  }
  while ((getline line < allowfile) > 0) {
    if (line ~ /^[[:space:]]*(#|$)/) continue
    split(line, f, " "); allowed[f[1] " " f[2]] = 1
  }
}
{
  file = $0; sub(/:.*/, "", file)
  rest = substr($0, length(file) + 2); lineno = rest; sub(/:.*/, "", lineno)
  inc = rest; sub(/^[^<"]*[<"]/, "", inc); sub(/[>"].*$/, "", inc)
  quoted = index(rest, "\"") > 0 && index(rest, "\"") < (index(rest, "<") ? index(rest, "<") : 1e9)
  own = floor_of(file)
  if (own < 0) next
  dir = file; sub(/[^\/]*$/, "", dir)
  # A quoted include found beside the file resolves there.
  if (quoted && (normalize(dir inc) in present)) { target = floor_of(normalize(dir inc)); where = normalize(dir inc) }
  else if (inc in hfloor) { target = hfloor[inc]; where = hdir[inc] "/" inc }
  else next
  if (target <= own) next
  key = file " " inc
  if (key in allowed) { used[key] = 1; next }
  printf "%s:%s: %s (%s -> %s, %s)\n", file, lineno, inc, fname[own], fname[target], where
  bad = 1
}
END { exit bad }
' || { echo "include_floors: includes from a lower floor to a higher one, or sources without a floor (see above)" >&2; exit 1; }
