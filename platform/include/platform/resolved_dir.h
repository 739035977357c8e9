// A directory's path with its links resolved, as the stores keyed by path
// (named streams, reparse data) name it.
//
//   const std::string dir = plat::resolved_dir("/proc/self/fd/7/sub");  // "/mnt/c/data/sub"
#pragma once
#include <string>

namespace plat {

// realpath of dir; dir itself when it cannot be resolved. A path beneath one
// of this process's descriptors ("/proc/self/fd/N/...") takes the
// descriptor's own path and the rest as written: the walk below it reads
// real directories only, and nothing is looked up again by name through
// what may now cover the descriptor's directory (the capture daemon's mount
// over a directory read beneath it).
std::string resolved_dir(const std::string& dir);

// An entry's path with its directory resolved as above; the entry itself (a
// link) is never followed.
std::string resolved_entry(const std::string& path);

// The name a store keyed by path gives a resolved path: the 16 hex digits of
// its 64-bit FNV-1a hash.
std::string store_key(const std::string& resolved_path);

}  // namespace plat
