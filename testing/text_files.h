// Whole files as text for the tests: read, written, written with the folders above.
#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ha_test {

// Empty when the file cannot be read.
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Writes the file, making the folders above it first.
inline void write_at(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  write_text(path, text);
}

}  // namespace ha_test
