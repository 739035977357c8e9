// A '/'-separated path as its parts and back.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Every part in order, empty ones included ("a//b/" gives "a", "", "b", "").
inline std::vector<std::string> path_parts(std::string_view path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// prefix, then the parts joined by '/'.
inline std::string joined_path(std::string prefix, const std::vector<std::string>& parts) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) prefix += '/';
    prefix += parts[i];
  }
  return prefix;
}

}  // namespace plat
