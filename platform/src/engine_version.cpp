#include "platform/engine_version.h"

#include <fstream>

#include "platform/host_root.h"

namespace plat {

bool pack_engine_version(std::string_view text, uint32_t* packed) {
  static constexpr uint32_t limits[4] = {63, 63, 63, 16383};
  static constexpr int shifts[4] = {26, 20, 14, 0};
  uint32_t fields[4] = {0, 0, 0, 0};
  size_t count = 0, pos = 0;
  while (true) {
    if (count == 4) return false;
    size_t end = text.find('.', pos);
    std::string_view part = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (part.empty() || part.size() > 5) return false;
    uint32_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > limits[count]) return false;
    fields[count++] = v;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  uint32_t out = 0;
  for (size_t i = 0; i < 4; ++i) out |= fields[i] << shifts[i];
  if (packed) *packed = out;
  return true;
}

std::string engine_version() {
  std::ifstream in(host_path(engine_version_file_name));
  std::string line;
  if (in && std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos) line.erase(0, start);
    if (pack_engine_version(line, nullptr)) return line;
  }
  return builtin_engine_version;
}

uint32_t engine_version_packed() {
  uint32_t packed = 0;
  pack_engine_version(engine_version(), &packed);
  return packed;
}

}  // namespace plat
