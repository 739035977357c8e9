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

}  // namespace plat
