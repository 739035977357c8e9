// Directories of the volume table that a mount of this host covers (the
// capture daemon lays one over each drive), reached beneath the mount through
// a descriptor of the covered directory: the engine's own files there (its
// spool) then go to the disk directly, neither captured nor served by the
// daemon. utl's file layer maps every path it opens through beneath_mount.
//
//   plat::hold_beneath_mount("/srv/c/spool", fd);  // fd: the covered directory
//   plat::beneath_mount("/srv/c/spool/x")          // "/proc/self/fd/<fd>/x"
//   plat::release_beneath_mount("/srv/c/spool");
#pragma once
#include <string>
#include <string_view>

namespace plat {

// A hold takes dir_fd over; holding a directory again counts one more holder
// (a descriptor of the same directory is closed, one of a directory made
// again since replaces the old). Descriptors stay open until the process
// ends, so that a path mapped beneath one never comes to name another file.
void hold_beneath_mount(std::string_view host_dir, int dir_fd);
void release_beneath_mount(std::string_view host_dir);
// host_path, or "/proc/self/fd/<n>/..." when a held directory holds it. Only
// for this process's own I/O: never a path handed to another process.
std::string beneath_mount(std::string host_path);
// Tests, between two tests (no thread of the process maps a path): closes the
// descriptors no one holds; false while one is held.
bool close_unheld_beneath_mounts();

}  // namespace plat
