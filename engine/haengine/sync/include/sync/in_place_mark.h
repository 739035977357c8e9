// The mark of a file whose blocks a replica writes in place (a received
// content map): set, and on disk, before the first block lands; removed once
// the file is complete, its data on disk and its time set. A process killed
// in between leaves the mark, and the replica's walk reports such a file with
// a time no master file has, so that the next synchronisation compares its
// content whatever its size and time say (a copy with some blocks old and
// some new has the master's size, and its time may be the master's too).
//
//   in_place_mark_n::set(fd);              // before the first range
//   ... ranges written, the time set ...
//   in_place_mark_n::clear(fd);            // data to disk, then the mark goes
#pragma once
#include <cstdint>
#include <limits>
#include <string>

namespace in_place_mark_n {

// An extended attribute of the file itself: it follows renames and goes with
// the file.
inline constexpr const char* attribute = "user.zk.in_place";
// The time a walk gives a marked file.
inline constexpr int64_t walk_mtime = std::numeric_limits<int64_t>::min();

// False (errno set) when the mark could not be made durable; a file system
// without extended attributes takes no mark and answers true.
bool set(int fd);
// Whether the file carries the mark; false for an entry that cannot be read.
bool is_marked(int fd);
bool is_marked(const char* host_path);
// The entry name of the directory dir_fd, whose whole path is host_path.
bool is_marked(int dir_fd, const char* name, const std::string& host_path);
// Writes the file's data back, then removes the mark; true when there was none.
bool clear(int fd);

}  // namespace in_place_mark_n
