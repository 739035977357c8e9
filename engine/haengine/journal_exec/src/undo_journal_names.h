// The names of undo journals: "<N>_<M>.ulog" below the undo directory, and
// the host path of an engine path.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/volumes.h"

namespace undo_names_n {

inline constexpr const char* undo_suffix = ".ulog";

inline std::string host_of(const std::string& engine) {
  std::string host;
  return plat::map_engine_path(engine, &host, false) ? host : std::string();
}

// "<N>_<M>.ulog" with both numbers; false for any other name.
inline bool parse_undo_name(const std::string& name, uint64_t* n, uint64_t* m) {
  const size_t bar = name.find('_');
  const size_t suffix = name.size() >= 5 ? name.size() - 5 : std::string::npos;
  if (bar == std::string::npos || bar == 0 || suffix == std::string::npos || suffix <= bar + 1 ||
      name.compare(suffix, 5, undo_suffix) != 0)
    return false;
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  const std::string a = name.substr(0, bar), b = name.substr(bar + 1, suffix - bar - 1);
  if (!digits(a) || !digits(b)) return false;
  *n = std::strtoull(a.c_str(), nullptr, 10);
  *m = std::strtoull(b.c_str(), nullptr, 10);
  return true;
}

}  // namespace undo_names_n
