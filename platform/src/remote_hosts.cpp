/*
 * Looks a machine name up in a text table of "name directory" lines and gives the host directory
 * that stands for it. remote_host_root reads the table from disk and remote_host_root_in does the
 * parsing, taking the first usable line for the name.
 */
#include "platform/remote_hosts.h"

#include <strings.h>

#include <fstream>
#include <sstream>

#include "platform/host_root.h"

namespace plat {
namespace {

// Accepts "/" and "/srv/share"; refuses "srv", "/srv/../etc" and a path with a NUL byte, which a C
// call would cut short.
bool sound_root(std::string_view r) {
  if (r.empty() || r[0] != '/') return false;
  size_t at = 1;
  while (at <= r.size()) {
    const size_t e = std::min(r.find('/', at), r.size());
    const std::string_view part = r.substr(at, e - at);
    if (part == "." || part == "..") return false;
    at = e + 1;
  }
  return r.find('\0') == std::string_view::npos;
}

}  // namespace

bool remote_host_root_in(std::string_view table, std::string_view machine, std::string* root) {
  if (machine.empty() || table.size() > max_remote_hosts_bytes) return false;
  std::istringstream in{std::string(table)};
  std::string line;
  while (std::getline(in, line)) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream w(line);
    std::string name, dir, extra;
    if (!(w >> name >> dir) || (w >> extra)) continue;
    if (name.size() != machine.size() || ::strncasecmp(name.data(), machine.data(), name.size()) != 0) continue;
    if (!sound_root(dir)) continue;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (root) *root = dir;
    return true;
  }
  return false;
}

bool remote_host_root(std::string_view machine, std::string* root) {
  std::ifstream in(host_path(remote_hosts_file), std::ios::binary);
  if (!in) return false;
  // Reading one byte more than the limit lets remote_host_root_in see an oversized table and
  // refuse it whole, rather than use a cut-off one.
  std::string text(max_remote_hosts_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return remote_host_root_in(text, machine, root);
}

}  // namespace plat
