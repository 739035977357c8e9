#include "platform/mount_table.h"

#include <fstream>

namespace plat {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The next field separated by spaces (a space of a path is escaped).
std::string_view next_field(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const size_t end = rest.find(' ');
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

}  // namespace

std::string mount_field_decoded(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool parse_mountinfo_line(std::string_view line, mount_entry_s* entry) {
  const size_t dash = line.find(" - ");
  if (dash == std::string_view::npos) return false;
  std::string_view head = line.substr(0, dash);
  mount_entry_s e;
  e.id = std::string(next_field(head));
  e.parent = std::string(next_field(head));
  e.device = std::string(next_field(head));
  e.root = mount_field_decoded(next_field(head));
  e.point = mount_field_decoded(next_field(head));
  if (e.point.empty()) return false;
  std::string_view tail = line.substr(dash + 3);
  e.fs_type = mount_field_decoded(next_field(tail));
  *entry = std::move(e);
  return true;
}

std::vector<mount_entry_s> read_mount_table(const std::string& file) {
  std::vector<mount_entry_s> mounts;
  std::ifstream in(file);
  mount_entry_s e;
  for (std::string line; std::getline(in, line);)
    if (parse_mountinfo_line(line, &e)) mounts.push_back(e);
  return mounts;
}

}  // namespace plat
