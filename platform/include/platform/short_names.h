// Short (8.3) names, which the host's file systems do not make: a table of
// aliases, each naming one entry of a directory by another name. Without
// aliases every name is its own long form. The table lives in the process.
//
//   plat::set_short_name("/srv/c/d/Long Name Dir", "LONGNA~1");
//   std::string l;
//   plat::get_long_path_name("/srv/c/d/LONGNA~1/x", &l);  // "/srv/c/d/Long Name Dir/x"
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// Gives the entry at host_path (which need not exist yet) the short name.
// False for an empty name or one holding a separator.
bool set_short_name(const std::string& host_path, std::string_view short_name);
// Forgets every alias.
void clear_short_names();
// Whether any alias is recorded: without one, every path that names an entry
// is its own long form.
bool has_short_names();
// The long form of an existing host path: every component that names no
// entry but is the alias (ignoring ASCII case) of an existing entry of its
// directory is replaced by that entry's name. False with ERROR_FILE_NOT_FOUND
// or ERROR_PATH_NOT_FOUND when a component resolves to nothing.
bool get_long_path_name(const std::string& host_path, std::string* long_path);

// GetLongPathNameW over the drive table: the long form of an engine path
// ("C:\LONGNA~1\x"), its separators as the path has them. The long form's
// length without its terminator when it fits into units, the units it needs
// with the terminator when it does not; 0 with the last error on failure
// (ERROR_PATH_NOT_FOUND for a path outside the drives).
uint32_t get_long_path_name_w(const char16_t* path, char16_t* buffer, uint32_t units);

}  // namespace plat
