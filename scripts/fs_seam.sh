#!/usr/bin/env bash
# Fails when a file on a data road calls the file system past the seam
# (platform/fs.h), listing each call: a call past it is one the fault-injecting
# seam cannot fail, so no test shows what its failure does to the replica.
#   scripts/fs_seam.sh [TREE]     (TREE defaults to the checkout)
# The roads are the folders below (the sources of the replica's appliers and undo
# journals, the received journals, the spool and the kids' state, the
# synchronisation, the statistics' and the scenarios' state files, the received
# files, the undo lists, the journal and history readers and writers, the
# capture daemon). A call past the seam is a system file call written
# "::name(" (open, pwrite, fsync, mkdirat, unlinkat, renameat, ...), a changing
# std::filesystem call (std::filesystem:: or fs::), std::ofstream, std::fstream, fopen,
# or the real file system taken past an installed seam (plat::real_fs()).
# TREE/scripts/fs_seam.allow lists the calls that stay, "<file> <call> <why>" a line
# (<call> "*": every call of that file); an entry without a reason, or one whose
# file no longer makes the call, fails too, so the list only shrinks.
set -euo pipefail
tree=${1:-"$(dirname "$0")/.."}
cd "$tree"
exec python3 - <<'PY'
import os, re, sys

roads = [
    "engine/haengine/journal_exec/src",
    "engine/haengine/journal_svc/src",
    "engine/haengine/replication/src",
    "engine/haengine/sync/src",
    "engine/haengine/stats/src",
    "engine/haengine/scenario_conf/src",
    "engine/haengine/transport/src",
    "engine/haengine/undo_lists/src",
    "vqutl/journal/src",
    "vqutl/history/src",
    "engine/vazed/src",
]
system = ("open openat openat2 creat read pread pread64 readv preadv write pwrite pwrite64 writev pwritev "
          "fsync fdatasync syncfs sync_file_range ftruncate truncate fallocate posix_fallocate rename "
          "renameat renameat2 unlink unlinkat remove mkdir mkdirat rmdir stat lstat fstat fstatat statx "
          "opendir fdopendir readdir chmod fchmod fchmodat lseek link linkat symlink symlinkat readlink "
          "readlinkat fopen statvfs fstatvfs copy_file_range sendfile utimensat futimens utimes chown "
          "fchown fchownat lchown mknod mknodat setxattr fsetxattr lsetxattr removexattr fremovexattr "
          "lremovexattr").split()
changing = ("rename remove remove_all create_directory create_directories copy copy_file copy_symlink "
            "resize_file permissions create_symlink create_directory_symlink create_hard_link").split()
calls = re.compile(r"(?<![\w.>:])::(" + "|".join(system) + r")\s*\("
                   r"|(?<![\w.>:])(?:std::filesystem|fs)::(" + "|".join(changing) + r")\s*\("
                   r"|\bstd::(ofstream|fstream)\b|(?<![\w.>])(fopen)\s*\("
                   r"|\b(real_fs)\s*\(")
noise = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)

found = {}  # (file, call) -> [line numbers]
for road in roads:
    for root, dirs, files in os.walk(road):
        dirs.sort()
        for f in sorted(files):
            if not f.endswith((".cpp", ".h")):
                continue
            path = os.path.join(root, f)
            text = noise.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), open(path, errors="replace").read())
            for n, line in enumerate(text.split("\n"), 1):
                for m in calls.finditer(line):
                    name = m.group(1) or m.group(2) or m.group(3) or m.group(4) or m.group(5)
                    if m.group(2):
                        name = "fs::" + name
                    elif m.group(3):
                        name = "std::" + name
                    found.setdefault((path, name), []).append(n)

allowed, bad = {}, []
allow = "scripts/fs_seam.allow"
if os.path.exists(allow):
    for n, line in enumerate(open(allow), 1):
        line = line.split("#", 1)[0].strip() if line.lstrip().startswith("#") else line.strip()
        if not line:
            continue
        w = line.split(None, 2)
        if len(w) < 3:
            bad.append(f"{allow}:{n}: {' '.join(w)}: no reason given")
            continue
        allowed[(w[0], w[1])] = n

for (path, name), lines in sorted(found.items()):
    if (path, name) in allowed or (path, "*") in allowed:
        continue
    for n in lines:
        bad.append(f"{path}:{n}: {name} past the file seam (platform/fs.h)")
for (path, name), n in sorted(allowed.items(), key=lambda x: x[1]):
    if name == "*":
        used = any(p == path for p, _ in found)
    else:
        used = (path, name) in found
    if not used:
        bad.append(f"{allow}:{n}: {path} {name}: no longer called, remove the entry")

if bad:
    print("\n".join(bad), file=sys.stderr)
    sys.exit(1)
PY
