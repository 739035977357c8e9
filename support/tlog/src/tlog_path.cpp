/*
 * Brings paths into one slash-separated form and builds on it: create_directory makes the folded
 * path, while is_inside also resolves links on both sides before comparing.
 */
#include "tlog_path.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/host_root.h"
#include "platform/path_parts.h"

namespace tlog_path_n {

std::string normal_form(std::string_view in) {
  std::string p(in);
  if (p.rfind("\\\\?\\", 0) == 0) p.erase(0, 4);
  // Tested before the backslashes are turned, so "\\srv\x" gives "//srv/x" while a path typed with
  // two leading slashes keeps one.
  bool unc = p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.size() == 2 && p[1] == ':') return p;  // a bare drive
  std::string prefix;
  size_t pos = 0;
  if (unc) {
    prefix = "//";
    pos = 2;
  } else if (!p.empty() && p[0] == '/') {
    prefix = "/";
    pos = 1;
  }
  std::vector<std::string> parts;
  for (std::string& part : plat::path_parts(std::string_view(p).substr(pos))) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::string(in);
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = plat::joined_path(prefix, parts);
  if (parts.size() == 1 && parts[0].size() == 2 && parts[0][1] == ':' && prefix.empty()) out += '/';
  return out;
}

bool create_directory(std::string_view dir) {
  std::string d = normal_form(dir);
  if (d.empty()) return false;
  return plat::make_dirs(d);
}

namespace {

// The path with links resolved as far as it exists; the missing tail is kept.
std::string resolve(const std::string& path) {
  // Names are cut off the end until realpath succeeds: if only "/log" exists, "/log/new/x.log"
  // resolves "/log" and gets the tail "new/x.log" back.
  std::string head = path, tail;
  while (!head.empty()) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf)) {
      std::string r = buf;
      if (!tail.empty()) r += (r == "/" ? "" : "/") + tail;
      return r;
    }
    size_t cut = head.find_last_of('/');
    if (cut == std::string::npos) return path;
    std::string name = head.substr(cut + 1);
    tail = tail.empty() ? name : name + "/" + tail;
    head = cut == 0 ? "/" : head.substr(0, cut);
  }
  return path;
}

}  // namespace

bool is_inside(std::string_view dir, std::string_view path) {
  std::string d = normal_form(dir), p = normal_form(path);
  if (d.empty() || d[0] != '/' || p.empty() || p[0] != '/') return false;
  // A ".." still stands here when normal_form could not fold it, as in "/a/../../b"; such a path
  // counts as outside.
  if (p.find("/../") != std::string::npos ||
      (p.size() >= 3 && p.compare(p.size() - 3, 3, "/..") == 0))
    return false;
  d = resolve(d);
  p = resolve(p);
  if (d == "/") return true;
  // The character after the directory must be '/', or "/log2/x" would count as inside "/log".
  return p == d || (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/');
}

}  // namespace tlog_path_n
