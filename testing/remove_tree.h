// A test's folder removed with everything beneath it, without a shell or a tool.
#pragma once
#include <filesystem>
#include <string>
#include <system_error>

namespace ha_test {

namespace remove_tree_detail {

// The owner may list, enter and change every folder beneath: a test that made one
// read-only can still have it removed when it is not run as root. Links are not followed.
inline void open_folders(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->symlink_status(ec).type() == fs::file_type::directory) open_folders(it->path());
  }
}

}  // namespace remove_tree_detail

// True when nothing is left at the path, also when nothing was there; a link is removed,
// not what it names.
inline bool remove_tree(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec) return true;
  if (fs::symlink_status(path, ec).type() == fs::file_type::directory) remove_tree_detail::open_folders(path);
  ec.clear();
  fs::remove_all(path, ec);
  return !ec;
}

// The files directly in the folder whose names start with the prefix and end with the
// suffix, as a shell's "prefix*suffix" names them for rm -f: a name starting with '.' is
// left unless the prefix starts with one. False when one matched but stayed, or is a
// folder; true when none matched or the folder is missing.
inline bool remove_files(const std::string& dir, const std::string& suffix = "", const std::string& prefix = "") {
  namespace fs = std::filesystem;
  std::error_code ec;
  bool all = true;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool named = name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                       name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (!named || (name[0] == '.' && prefix.empty())) continue;
    std::error_code gone;
    if (it->symlink_status(gone).type() == fs::file_type::directory || !fs::remove(it->path(), gone)) all = false;
  }
  return all;
}

// Everything in the folder but what starts with '.', as rm -rf folder/* removes it; the
// folder stays. True when nothing of that is left.
inline bool clear_folder(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  bool all = true;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string()[0] != '.') all = remove_tree(it->path().string()) && all;
  return all;
}

}  // namespace ha_test
