/*
 * Keeps the list of busy paths in one text file under the host root and answers whether a path is
 * on it. Both calls read the whole file afresh, so an edit of the file takes effect at the next
 * call. Paths are compared in a canonical form but stored as the caller spelled them.
 */
#include "platform/busy_paths.h"

#include <fstream>
#include <string>
#include <vector>

#include "platform/host_root.h"

namespace plat {
namespace {

std::string canonical(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::vector<std::string> read_list() {
  std::vector<std::string> lines;
  std::ifstream in(host_path(busy_paths_file_name));
  std::string line;
  while (std::getline(in, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    size_t start = 0;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    if (start < line.size()) lines.push_back(line.substr(start));
  }
  return lines;
}

}  // namespace

bool is_path_busy(std::string_view engine_path) {
  const std::string wanted = canonical(engine_path);
  for (const std::string& line : read_list())
    if (canonical(line) == wanted) return true;
  return false;
}

bool set_path_busy(std::string_view engine_path, bool busy) {
  std::vector<std::string> lines = read_list();
  const std::string wanted = canonical(engine_path);
  // Dropping the path before adding it back keeps it listed once, however often it is set busy.
  std::vector<std::string> kept;
  for (const std::string& line : lines)
    if (canonical(line) != wanted) kept.push_back(line);
  if (busy) kept.emplace_back(engine_path);
  std::ofstream out(host_path(busy_paths_file_name), std::ios::trunc);
  for (const std::string& line : kept) out << line << '\n';
  return static_cast<bool>(out);
}

}  // namespace plat
