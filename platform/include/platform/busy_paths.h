// Files held open by another program, for the one thing Linux cannot show:
// a rename onto a file that is in use fails on Windows with
// ERROR_SHARING_VIOLATION (32), while a Linux rename always succeeds.
//
// The host's list is <host root>/busy_paths.cfg, one engine path a line
// ('#' starts a comment); '\' and '/' are the same and case does not count.
//   D:\data\locked.db
#pragma once
#include <string_view>

namespace plat {

inline constexpr const char* busy_paths_file_name = "busy_paths.cfg";

// Whether the engine path is listed as in use (the file is read at every call).
bool is_path_busy(std::string_view engine_path);
// Adds or removes the path in the host's list (tests hold a file in use so).
bool set_path_busy(std::string_view engine_path, bool busy);

}  // namespace plat
