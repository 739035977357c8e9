// Whole-file replacement: the text lands under the path complete or the file
// there stays as it was (a crash in the middle leaves the previous one).
//
//   plat::write_file_atomic("/var/x/cfg_list.xml", text, 0600);
#pragma once
#include <string>

namespace plat {

// Writes through a new temporary file beside the path (mode, sync, rename,
// sync of the directory), all through the file-system seam (platform/fs.h).
// False with the last error set when any step fails; the temporary is removed.
bool write_file_atomic(const std::string& host_path, const std::string& content, unsigned mode);
// The same for a file that must not be there yet: an existing one stays and
// the call fails (ERROR_ALREADY_EXISTS); the new name's directory is synced.
bool write_new_file_atomic(const std::string& host_path, const std::string& content, unsigned mode);

}  // namespace plat
