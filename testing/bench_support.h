// What the benchmarks across engine processes share: their settings from the
// environment, small files, elapsed seconds and medians.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ha_bench {

using steady = std::chrono::steady_clock;

inline double seconds_since(steady::time_point t0, steady::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

// A setting of the environment, or the fallback when it is absent or empty.
inline uint64_t env_u64(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

inline std::string env_text(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// A setting's value split at white space (a program's extra options).
inline std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The "State" of scenario 12 in an engine's scenario list ("cfg_list.xml" in its
// configuration folder), empty when absent: read as text, so that a benchmark
// needs no XML library.
inline std::string scenario_12_state(const std::string& config_dir) {
  const std::string xml = read_text(config_dir + "/cfg_list.xml");
  const size_t at = xml.find("ScenarioID=\"12\"");
  if (at == std::string::npos) return {};
  const size_t begin = xml.rfind('<', at), end = xml.find('>', at);
  if (begin == std::string::npos || end == std::string::npos) return {};
  const std::string element = xml.substr(begin, end - begin);
  const size_t s = element.find(" State=\"");
  if (s == std::string::npos) return {};
  return element.substr(s + 8, element.find('"', s + 8) - s - 8);
}

}  // namespace ha_bench
