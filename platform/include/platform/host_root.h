// The host root: the directory under which this host keeps all its state.
// Everything a program keeps "beside itself" (configuration, settings, logs,
// message texts, caches) and every stand-in for a Windows facility lives below
// it, so two engines on one machine with different roots share nothing.
#pragma once
#include <string>
#include <string_view>

namespace plat {

// Name of the environment variable that sets the host root.
inline constexpr const char* host_root_env = "HA_HOST_ROOT";

// The host root without a trailing '/': $HA_HOST_ROOT when set, otherwise the
// directory of the running program.
std::string host_root();
// Overrides the host root for this process (tests); an empty text restores the default.
void set_host_root(std::string_view dir);
// host_root() + "/" + rel.
std::string host_path(std::string_view rel);

// Directory of the running program's file, and its file name without directory.
std::string program_file_dir();
std::string program_file_name();

// Creates dir and every missing parent with mode 0755; true when it exists afterwards.
bool make_dirs(const std::string& dir);

// An existing file's host path as Windows finds it, named in any case: path itself when it
// exists; else each missing part replaced by the one entry of its folder that differs from
// it only in ASCII case; path unchanged when a part has no such entry or more than one.
std::string in_any_case(const std::string& path);

// Whether a program can keep its state below the host root: it exists (made
// when missing) as a directory this process may write. False with why.
bool host_root_usable(std::string* why);

}  // namespace plat
