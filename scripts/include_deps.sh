#!/usr/bin/env bash
# Fails on any #include of a library that the including library's CMake target does
# not declare, listing each; the dependency rule beside the floors of include_floors.sh.
#   scripts/include_deps.sh [TREE]     (TREE defaults to the checkout)
# A library is an ha_library() call in a folder's CMakeLists.txt; its headers are the
# files below <folder>/include/, its own code those below <folder>/src/ and include/.
# - A header of another library needs that library among DEPS or PRIVATE_DEPS.
# - In a public header (include/) it needs it among DEPS; a library among DEPS needs a
#   public header that includes it (dependencies are private unless one does).
# - A library is named after its folder and keeps its headers in include/<name>/; a
#   folder that also builds the program <name> names its library <name>_core; one whose
#   name another library already holds takes the folder above in front (<above>_<name>).
# - No two libraries depend on each other, directly or through others, on any floor: a
#   dependency is a library among DEPS or PRIVATE_DEPS, or one whose header a source
#   includes (each cycle is listed once, from its first library in the tree's order).
# An include found beside the file, or in no library's include/, is not checked.
set -euo pipefail
tree=${1:-"$(dirname "$0")/.."}
cd "$tree"
prune=(-path ./build -prune -o -path ./.git -prune -o)
# "L <folder> <name> <DEPS,...> <PRIVATE_DEPS,...>" per library, "X <folder> <name>" per program.
calls=$(find . "${prune[@]}" -type f -name CMakeLists.txt -print | sed 's|^\./||' | sort | while read -r f; do
  awk -v dir="$(dirname "$f")" '
    { sub(/#.*/, ""); text = text " " $0 }
    function args(call,   at, rest) {
      at = index(text, call "("); if (!at) return ""
      rest = substr(text, at + length(call) + 1); text = substr(rest, index(rest, ")") + 1)
      return substr(rest, 1, index(rest, ")") - 1)
    }
    END {
      all = text
      while ((a = args("ha_library")) != "") {
        n = split(a, w, /[ \t]+/); k = 0
        for (i = 1; i <= n; i++) if (w[i] != "") v[++k] = w[i]
        pub = ""; priv = ""; into = ""
        for (i = 3; i <= k; i++) {
          if (v[i] == "DEPS" || v[i] == "PRIVATE_DEPS") { into = v[i]; continue }
          if (into == "DEPS") pub = pub "," v[i]; else if (into == "PRIVATE_DEPS") priv = priv "," v[i]
        }
        print "L", dir, v[1], (pub == "" ? "-" : substr(pub, 2)), (priv == "" ? "-" : substr(priv, 2))
      }
      text = all
      while ((a = args("add_executable")) != "") { sub(/^[ \t]+/, "", a); split(a, w, /[ \t]+/); print "X", dir, w[1] }
    }' "$f"
done)
[ -n "$calls" ] || exit 0
# "H <header relative to its include dir> <library>", "S <source> <library>"
files=$(awk '$1 == "L" { print $2, $3 }' <<<"$calls" | while read -r dir name; do
  if [ -d "$dir/include" ]; then
    find "$dir/include" -type f | sed "s|^$dir/include/|H |; s|\$| $name|"
    find "$dir/include" -mindepth 1 -maxdepth 1 | sed "s|^$dir/include/|P |; s|\$| $name|"
  fi
  for d in "$dir/src" "$dir/include"; do
    [ -d "$d" ] && find "$d" -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) |
      sed "s|^|S |; s|\$| $name|"
  done
done)
sources=$(awk '$1 == "S" { print $2 }' <<<"$files")
includes=""
if [ -n "$sources" ]; then
  # xargs: one grep over every source; -H keeps the file name even for one file.
  includes=$(printf '%s\n' "$sources" | tr '\n' '\0' |
    xargs -0 grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^>"]+[>"]' || true)
fi
{ printf '%s\n' "$calls" "$files"; [ -z "$includes" ] || sed 's/^/I /' <<<"$includes"; } |
awk '
function exists(p,   line) { if ((getline line < p) >= 0) { close(p); return 1 } return 0 }
function edge(a, b) { if (a == b || ((a "," b) in has)) return; has[a "," b] = 1; after[a] = after[a] " " b }
# Depth-first from n; a library met again while still on the path closes a cycle.
function visit(n, depth,   k, w, j, m, p, s) {
  state[n] = 1; at[n] = depth; path[depth] = n
  k = split(after[n], w, " ")
  for (j = 1; j <= k; j++) {
    m = w[j]
    if ((m in state) && state[m] == 1) {
      s = ""
      for (p = at[m]; p <= depth; p++) s = s path[p] " -> "
      printf "%s%s: libraries that depend on each other (DEPS, PRIVATE_DEPS or includes)\n", s, m; bad = 1
    } else if (!(m in state)) visit(m, depth + 1)
  }
  state[n] = 2
}
$1 == "L" { folder[$3] = $2; pub[$3] = "," $4 ","; priv[$3] = "," $5 ","; libs[++nl] = $3; next }
$1 == "X" { program[$2 " " $3] = 1; next }
$1 == "H" { if (!($2 in owner)) owner[$2] = $3; next }
$1 == "P" { prefix[$3] = prefix[$3] " " $2; next }
$1 == "S" { lib_of[$2] = $3; next }
$1 == "I" {
  line = substr($0, 3); file = line; sub(/:.*/, "", file)
  rest = substr(line, length(file) + 2); lineno = rest; sub(/:.*/, "", lineno)
  inc = rest; sub(/^[^<"]*[<"]/, "", inc); sub(/[>"].*$/, "", inc)
  dir = file; sub(/[^\/]*$/, "", dir)
  if (index(rest, "\"") && exists(dir inc)) next
  if (!(inc in owner)) next
  own = lib_of[file]; other = owner[inc]
  if (other == own) next
  edge(own, other)
  if (index(file, folder[own] "/include/") == 1) public_needs[own "," other] = 1
  if (index(pub[own], "," other ",") == 0 && index(priv[own], "," other ",") == 0) {
    printf "%s:%s: %s (%s does not declare %s)\n", file, lineno, inc, own, other; bad = 1
  } else if (index(file, folder[own] "/include/") == 1 && index(pub[own], "," other ",") == 0) {
    printf "%s:%s: %s (a public header of %s: %s belongs among its DEPS)\n", file, lineno, inc, own, other; bad = 1
  }
  next
}
END {
  for (i = 1; i <= nl; i++) {
    n = libs[i]; base = folder[n]; sub(/.*\//, "", base)
    above = folder[n]; sub(/\/[^\/]*$/, "", above); sub(/.*\//, "", above)
    if (n != base && !(n == base "_core" && (folder[n] " " base) in program) && !(n == above "_" base && base in folder)) {
      printf "%s: the library %s is not named after its folder\n", folder[n] "/CMakeLists.txt", n; bad = 1
    }
    if (prefix[n] != "" && prefix[n] != " " base) {
      printf "%s/include: holds%s instead of %s/ alone\n", folder[n], prefix[n], base; bad = 1
    }
    k = split(pub[n], d, ",")
    for (j = 1; j <= k; j++)
      if (d[j] in folder && !((n "," d[j]) in public_needs)) {
        printf "%s: %s is among the DEPS of %s, which no public header needs (PRIVATE_DEPS)\n",
               folder[n] "/CMakeLists.txt", d[j], n; bad = 1
      }
    k = split(substr(pub[n], 2) substr(priv[n], 2), d, ",")
    for (j = 1; j <= k; j++) if (d[j] in folder) edge(n, d[j])
  }
  for (i = 1; i <= nl; i++) if (!(libs[i] in state)) visit(libs[i], 0)
  exit bad
}' || { echo "include_deps: includes of libraries that the including library does not declare, or libraries that depend on each other (see above)" >&2; exit 1; }
