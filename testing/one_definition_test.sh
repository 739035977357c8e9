#!/usr/bin/env bash
# scripts/one_definition.sh on a tiny fake tree: a class or struct name defined in
# two libraries the engine program links (directly or through another library's
# dependencies) fails and is listed; names in other namespaces or enclosing
# classes, file-private ones, declarations and a library outside the program do
# not count; the allow file only lists what still is defined twice, with a reason.
set -euo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/scripts/one_definition.sh
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mk() { mkdir -p "$(dirname "$t/$1")"; printf '%s\n' "$2" > "$t/$1"; }
mk engine/app/CMakeLists.txt 'add_executable(haengine main.cpp)
target_link_libraries(haengine PRIVATE a  # the one library named here
                      b)'
mk engine/a/CMakeLists.txt 'ha_library(a STATIC DEPS utl PRIVATE_DEPS c)'
mk engine/b/CMakeLists.txt 'ha_library(b STATIC)'
mk engine/c/CMakeLists.txt 'ha_library(c STATIC)'
mk engine/utl/CMakeLists.txt 'ha_library(utl STATIC)'
mk engine/tool/CMakeLists.txt 'ha_library(tool STATIC)'
mk engine/a/include/a/a.h 'namespace a_n { struct entry_s { int x; }; }
class outer_c { struct entry_s { int y; }; };
class peer_c;
template <class T> struct box_t { T v; };
enum class entry_s { one };
// struct peer_c { };  in a comment
const char* s = "struct peer_c {";'
mk engine/b/src/b.cpp 'struct entry_s { int z; };
namespace { class peer_c { }; }
void f() { struct box_t { int local; }; }'
mk engine/tool/src/t.cpp 'class peer_c { };
struct entry_s { };'
out=$("$script" "$t" 2>&1) || { echo "clean tree failed: $out"; exit 1; }
# The same names where they do count: in a library the program reaches through
# another's dependencies, at namespace scope of a source, nested in one class name.
mk engine/c/src/c.cpp 'namespace a_n {
struct entry_s final : public base_s<int> { };
}
class outer_c::entry_s { };'
mk engine/utl/include/utl/u.h 'class [[nodiscard]] HA_CAPABILITY("x") peer_c final { };'
mk engine/b/include/b/b.h 'class peer_c : public other_c {
 public:
  int v;
};'
if out=$("$script" "$t" 2>&1); then echo "names defined twice passed"; exit 1; fi
for want in 'a_n::entry_s: defined in a c' 'outer_c::entry_s: defined in a c' 'peer_c: defined in b utl'; do
  grep -qxF "$want" <<<"$out" || { echo "missing '$want': $out"; exit 1; }
done
[ "$(grep -c 'defined in' <<<"$out")" = 3 ] || { echo "more than the three names: $out"; exit 1; }
# Allowed with a reason they pass; without one, or once defined once, they fail.
mk scripts/one_definition.allow '# names still defined twice
a_n::entry_s both records of one thing
outer_c::entry_s the same
peer_c the same'
out=$("$script" "$t" 2>&1) || { echo "allowed names failed: $out"; exit 1; }
mk scripts/one_definition.allow 'a_n::entry_s
outer_c::entry_s the same
peer_c the same'
if out=$("$script" "$t" 2>&1); then echo "an entry without a reason passed"; exit 1; fi
grep -q 'a_n::entry_s: no reason given' <<<"$out" || { echo "missing reason not named: $out"; exit 1; }
rm "$t/engine/utl/include/utl/u.h"
mk scripts/one_definition.allow 'a_n::entry_s both records of one thing
outer_c::entry_s the same
peer_c the same'
if out=$("$script" "$t" 2>&1); then echo "a stale entry passed"; exit 1; fi
grep -q 'peer_c is defined once now' <<<"$out" || { echo "stale entry not named: $out"; exit 1; }
echo ok
