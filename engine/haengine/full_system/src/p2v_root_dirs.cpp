// A master's root directory rewritten into the replica's working folder.
#include "full_system/p2v_root_dirs.h"

#include <cctype>

namespace p2v {

namespace {

bool is_hex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// "{8-4-4-4-12}" in hex digits.
bool is_braced_guid(std::string_view g) {
  if (g.size() != 38 || g.front() != '{' || g.back() != '}') return false;
  const size_t dash[] = {9, 14, 19, 24};
  size_t from = 1;
  for (size_t d : dash) {
    if (g[d] != '-' || !is_hex(g.substr(from, d - from))) return false;
    from = d + 1;
  }
  return is_hex(g.substr(from, 37 - from));
}

// The parts below the drive, joined with '/'; false for "..", "." or NUL.
bool relative_parts(std::string_view rest, std::string& out) {
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    while (j < rest.size() && rest[j] != '/' && rest[j] != '\\') ++j;
    const std::string_view part = rest.substr(i, j - i);
    if (!part.empty()) {
      if (part == "." || part == ".." || part.find('\0') != std::string_view::npos || part.find(':') != std::string_view::npos)
        return false;
      out += part;
      out += '/';
    }
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string volume_guid_of(std::string_view path) {
  constexpr std::string_view prefix = "\\\\?\\Volume";
  if (path.size() < prefix.size() + 38 || path.substr(0, prefix.size()) != prefix) return {};
  const std::string_view guid = path.substr(prefix.size(), 38);
  const std::string_view tail = path.substr(prefix.size() + 38);
  if (!is_braced_guid(guid) || (!tail.empty() && tail != "\\" && tail != "/")) return {};
  return std::string(guid);
}

std::string working_root_path(std::string_view working_folder, std::string_view root_path) {
  if (working_folder.empty() || working_folder.find('\0') != std::string_view::npos) return {};
  std::string out(working_folder);
  for (char& c : out)
    if (c == '\\') c = '/';
  if (out.back() != '/') out += '/';
  const std::string guid = volume_guid_of(root_path);
  if (!guid.empty()) return out + guid + "/";
  if (root_path.size() < 2 || root_path[1] != ':' || !std::isalpha(static_cast<unsigned char>(root_path[0])) ||
      static_cast<unsigned char>(root_path[0]) > 0x7f)
    return {};
  if (root_path.size() > 2 && root_path[2] != '\\' && root_path[2] != '/') return {};
  out += root_path[0];
  out += '/';
  if (!relative_parts(root_path.substr(2), out)) return {};
  return out;
}

}  // namespace p2v
