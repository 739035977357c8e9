#!/usr/bin/env bash
# scripts/fs_seam.sh on a tiny fake tree: a file call past the seam in a data
# road's source fails and is listed (system calls written "::name(", changing
# std::filesystem calls, output streams, plat::real_fs()); calls through plat::fs(), members of the
# same name, comments, strings and folders off the roads do not count; the allow
# file only lists calls that are still made, each with a reason.
set -euo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/scripts/fs_seam.sh
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mk() { mkdir -p "$(dirname "$t/$1")"; printf '%s\n' "$2" > "$t/$1"; }
road=engine/haengine/journal_exec/src
mk $road/a.cpp 'int f(int fd, file_c& file) {
  plat::fs().unlinkat(dir, "x", 0);   // ::unlinkat( in a comment
  const char* s = "::fsync(fd)";
  file.write(fd); reader->read(); x.open();
  return plat::fs().sync(fd, false) + std::filesystem::exists(p) + plat::fs::helper(1);
}'
mk engine/haengine/tools/src/t.cpp 'int g() { return ::fsync(1) + ::unlink("x"); }'
out=$("$script" "$t" 2>&1) || { echo "clean tree failed: $out"; exit 1; }
mk vqutl/journal/src/w.cpp 'bool w(int fd) {
  if (::pwrite(fd, b, n, 0) != n) return false;
  std::filesystem::rename(a, b);
  fs::remove_all(dir);
  std::ofstream out(path);
  plat::write_all(plat::real_fs(), fd, b, n);
  return ::fdatasync (fd) == 0;
}'
mk $road/b.h 'inline int m(int d) { return ::mkdirat(d, "n", 0755); }'
if out=$("$script" "$t" 2>&1); then echo "calls past the seam passed"; exit 1; fi
for want in 'vqutl/journal/src/w.cpp:2: pwrite' 'vqutl/journal/src/w.cpp:3: fs::rename' \
            'vqutl/journal/src/w.cpp:4: fs::remove_all' 'vqutl/journal/src/w.cpp:5: std::ofstream' \
            'vqutl/journal/src/w.cpp:6: real_fs' 'vqutl/journal/src/w.cpp:7: fdatasync' "$road/b.h:1: mkdirat"; do
  grep -qF "$want past the file seam" <<<"$out" || { echo "missing '$want': $out"; exit 1; }
done
[ "$(grep -c 'past the file seam' <<<"$out")" = 7 ] || { echo "more than the seven calls: $out"; exit 1; }
# Allowed with a reason they pass ("*": every call of a file); without one, or
# once no longer made, they fail.
mk scripts/fs_seam.allow '# calls that stay
vqutl/journal/src/w.cpp * a reason
engine/haengine/journal_exec/src/b.h mkdirat another reason'
out=$("$script" "$t" 2>&1) || { echo "allowed calls failed: $out"; exit 1; }
mk scripts/fs_seam.allow 'vqutl/journal/src/w.cpp *
engine/haengine/journal_exec/src/b.h mkdirat another reason'
if out=$("$script" "$t" 2>&1); then echo "an entry without a reason passed"; exit 1; fi
grep -q 'vqutl/journal/src/w.cpp \*: no reason given' <<<"$out" || { echo "missing reason not named: $out"; exit 1; }
mk $road/b.h 'inline int m(int d) { return plat::fs().mkdirat(d, "n", 0755); }'
mk scripts/fs_seam.allow 'vqutl/journal/src/w.cpp * a reason
engine/haengine/journal_exec/src/b.h mkdirat another reason'
if out=$("$script" "$t" 2>&1); then echo "a stale entry passed"; exit 1; fi
grep -q 'b.h mkdirat: no longer called, remove the entry' <<<"$out" || { echo "stale entry not named: $out"; exit 1; }
echo ok
