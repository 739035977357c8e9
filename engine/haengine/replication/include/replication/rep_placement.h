// Where a file a peer announces may be written: the checks of the names a
// peer gives ("RelPath" below a root directory) and the preparation of the
// destination beneath that root without following a symbolic link.
//
//   if (!placement_n::is_safe_rel_path(rel, stream)) return false;
//   if (!placement_n::prepare_beneath(root_host, rel, remove_first, &why)) return false;
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "utl/file.h"

namespace placement_n {

// The longest "RelPath" a peer may give.
inline constexpr size_t max_rel_path = 4095;
// The largest file size a peer may announce (the largest a file system here takes).
inline constexpr uint64_t max_file_size = FILE_c::max_size;

// The bytes the caller may still write on the volume of a host directory;
// false when it cannot be asked.
bool free_bytes(const std::string& dir, uint64_t* bytes);

// A relative name below a root: not empty (unless a stream of the root), at
// most max_rel_path bytes, no NUL, no leading separator, no empty, "." or ".."
// component, no backslash, no drive colon. A colon names a stream only when
// stream_file is set; a leading ':' is a stream of the root itself.
bool is_safe_rel_path(const std::string& rel, bool stream_file);

// Walks rel below the host directory root one component at a time without
// following a symbolic link, creating the missing directories. The last
// component must not be a directory or a symbolic link; with remove_first an
// existing file there is deleted. create_file makes the destination an empty
// regular file when it does not exist, so that the writer opens that file.
// With created, a file this call made is left open for writing there (the
// writer then never looks the path up again); -1 when the file was there.
// With existing as well, a plain file that was there (writable, neither
// hidden nor system) is handed on open too and *existing set: the writer
// writes over it from its start and cuts it where its data ends (truncating
// it first would free its blocks, which makes the file system wait for the
// disk, and allocate them again). False with why set on refusal.
bool prepare_beneath(const std::string& root, const std::string& rel, bool remove_first, bool create_file,
                     std::string* why, int* created = nullptr, bool* existing = nullptr);

// Creates the directory rel below root (and its parents) without following a
// symbolic link.
bool make_dirs_beneath(const std::string& root, const std::string& rel, std::string* why);

}  // namespace placement_n
