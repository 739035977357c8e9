# Sourced by ./test.sh and scripts/tsan.sh: the compilers of a sanitizer tree,
# clang unless HA_CC / HA_CXX choose others (sets cc and cxx). A tree configured
# with another compiler is configured afresh: cmake would drop every other
# setting of the tree (the sanitizers too).
#   ha_compilers build/asan
ha_compilers() {
  local build=$1 cache="$1/CMakeCache.txt"
  cc=$(command -v "${HA_CC:-clang-14}") cxx=$(command -v "${HA_CXX:-clang++-14}")
  if [ -f "$cache" ] && [ "$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")" != "$cxx" ]; then
    echo "$build: compiler changed to $cxx, configuring afresh"
    rm -rf "$cache" "$build/CMakeFiles"
  fi
}
