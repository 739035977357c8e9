/*
 * Reads and writes the file that lists this host's cluster groups: a [name] line opens a group and
 * the lines after it name its disks. A missing file, or one without groups, means the host is no
 * cluster node, so writing an empty list deletes the file.
 */
#include "platform/cluster.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/text_lines.h"
#include "platform/win_error.h"

namespace plat {
namespace {


std::string cluster_trimmed(std::string_view line) {
  const size_t hash = line.find('#');
  if (hash != std::string_view::npos) line = line.substr(0, hash);
  size_t start = 0, end = line.size();
  while (start < end && (line[start] == ' ' || line[start] == '\t')) ++start;
  while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r')) --end;
  return std::string(line.substr(start, end - start));
}

}  // namespace

bool parse_cluster_groups(std::string_view text, std::vector<cluster_group_s>* groups) {
  // Filled apart from the caller's vector, which stays untouched when a later line is refused.
  std::vector<cluster_group_s> out;
  size_t disks = 0;
  size_t at = 0;
  std::string_view raw;
  while (plat::next_line(text, &at, &raw)) {
    if (raw.size() > cluster_max_line || raw.find('\0') != std::string_view::npos) return false;
    const std::string line = cluster_trimmed(raw);
    if (line.empty()) continue;
    if (line.front() == '[') {
      // The shortest header is [a], three characters.
      if (line.size() < 3 || line.back() != ']' || out.size() >= cluster_max_groups) return false;
      out.push_back({line.substr(1, line.size() - 2), {}});
      continue;
    }
    // A disk before the first header is refused; the disk limit counts over all groups together.
    if (out.empty() || ++disks > cluster_max_disks) return false;
    out.back().disks.push_back(line);
  }
  if (groups) *groups = std::move(out);
  return true;
}

bool cluster_groups(std::vector<cluster_group_s>* groups) {
  std::ifstream in(host_path(cluster_file_name), std::ios::binary);
  if (!in) {
    if (groups) groups->clear();
    return true;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!parse_cluster_groups(text.str(), groups)) {
    // A file that is there but malformed is an error, unlike a missing one.
    set_last_error(ERROR_INVALID_DATA);
    return false;
  }
  return true;
}

bool is_cluster_node() {
  std::vector<cluster_group_s> groups;
  // A malformed file makes this false as well, with the last error set.
  return cluster_groups(&groups) && !groups.empty();
}

bool set_cluster_groups(const std::vector<cluster_group_s>& groups) {
  const std::string path = host_path(cluster_file_name);
  if (groups.empty()) {
    std::remove(path.c_str());
    return true;
  }
  std::string text;
  for (const auto& g : groups) {
    text += "[" + g.name + "]\n";
    for (const auto& d : g.disks) text += d + "\n";
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace plat
