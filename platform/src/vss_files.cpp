#include "vss_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <openssl/rand.h>

#include "platform/atomic_file.h"
#include "platform/capture_protocol.h"
#include "platform/decimal.h"
#include "platform/filetime.h"
#include "platform/filter_port.h"
#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/lock_file.h"
#include "platform/mount_table.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/wall_clock.h"
#include "platform/win_error.h"


namespace plat::vss::detail {

std::string vss_path(std::string_view rel) { return host_path("vss/" + std::string(rel)); }

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    const size_t end = s.find(sep, pos);
    out.push_back(s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) return out;
    pos = end + 1;
  }
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto l : split(text, '\n')) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.empty() && l[0] != '#') out.push_back(l);
  }
  return out;
}

bool parse_u64(std::string_view s, uint64_t* out) { return s.size() <= 20 && parse_decimal(s, out); }

bool parse_i64(std::string_view s, int64_t* out) {
  const bool neg = !s.empty() && s[0] == '-';
  uint64_t v = 0;
  if (!parse_u64(neg ? s.substr(1) : s, &v) || v > uint64_t(INT64_MAX)) return false;
  *out = neg ? -int64_t(v) : int64_t(v);
  return true;
}

// Decimal or 0x hexadecimal, 32 bits.
bool parse_u32(std::string_view s, uint32_t* out) {
  uint64_t v = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    if (s.empty() || s.size() > 8) return false;
    for (char c : s) {
      const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                : -1;
      if (d < 0) return false;
      v = v * 16 + uint64_t(d);
    }
  } else if (!parse_u64(s, &v) || v > UINT32_MAX) {
    return false;
  }
  *out = uint32_t(v);
  return true;
}

// Fields of a tab-separated "kind key=value ..." line; values may not hold tabs
// or line ends, which writing replaces by spaces.
std::multimap<std::string, std::string> fields_of(std::string_view line, std::string* kind) {
  std::multimap<std::string, std::string> out;
  const auto parts = split(line, '\t');
  *kind = std::string(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    const auto eq = parts[i].find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(lower(std::string(parts[i].substr(0, eq))), std::string(parts[i].substr(eq + 1)));
  }
  return out;
}

std::string field(const std::multimap<std::string, std::string>& f, const char* key) {
  const auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

std::string clean(std::string s) {
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

void note(std::string* why, size_t line, const char* what) {
  if (why) *why += "line " + std::to_string(line + 1) + ": " + what + "\n";
}

std::string state_lock_path() {
  make_dirs(vss_path("copies"));
  return vss_path("lock");
}

copies_record_s load_copies() { return parse_copies(read_whole(vss_path("copies.rec"))); }

bool store_copies(const copies_record_s& rec) { return write_file_atomic(vss_path("copies.rec"), format_copies(rec), 0600); }

void log_call(const char* method, const std::string& detail) {
  const std::string log = vss_path("calls.log");
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  const std::string line = std::string(method) + (detail.empty() ? "" : " " + detail) + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// The call's scripted answer, when script.cfg has one left for the method.
bool scripted(const char* method, HRESULT* hr, const std::string& detail, bool log) {
  if (log) log_call(method, detail);
  const std::string path = vss_path("script.cfg");
  if (::access(path.c_str(), F_OK) != 0) return false;
  state_lock_c lock;
  auto script = parse_script(read_whole(path));
  for (auto& s : script) {
    if (s.method != method || s.count == 0) continue;
    --s.count;
    *hr = s.result;
    std::string text;
    for (const auto& t : script) {
      char buf[32];
      std::snprintf(buf, sizeof buf, " 0x%08x ", uint32_t(t.result));
      text += t.method + buf + std::to_string(t.count) + "\n";
    }
    write_file_atomic(path, text, 0600);
    return true;
  }
  return false;
}

std::map<std::string, std::string> settings() {
  std::map<std::string, std::string> out;
  const std::string text = read_whole(vss_path("settings.cfg"));
  for (auto l : lines_of(text)) {
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    auto trim = [](std::string_view s) {
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
      return std::string(s);
    };
    out[lower(trim(l.substr(0, eq)))] = lower(trim(l.substr(eq + 1)));
  }
  return out;
}

// The type of the file system a fuse mount at dir covers (the capture daemon's
// mount of a volume), from the mount table: the mount its mount point lies on.
std::string covered_fs_type(const std::string& dir) {
  char real[PATH_MAX];
  if (!::realpath(dir.c_str(), real)) return {};
  const std::vector<plat::mount_entry_s> mounts = plat::read_mount_table();
  std::string top;  // the parent of the last mount made at dir
  for (const plat::mount_entry_s& e : mounts)
    if (e.point == real) top = e.parent;
  for (const plat::mount_entry_s& e : mounts)
    if (e.id == top) return e.fs_type;
  return {};
}

// Whether files of dir can be cloned (FICLONE): the file systems with reflinks,
// beneath the capture daemon's mount too (a copy reads the directory it covers).
bool can_clone(const std::string& dir) {
  struct statfs st{};
  if (::statfs(dir.c_str(), &st) != 0) return false;
  if (st.f_type == 0x65735546 /* fuse */) {
    const std::string type = covered_fs_type(dir);
    return type == "xfs" || type == "btrfs";
  }
  return st.f_type == 0x9123683E /* btrfs */ || st.f_type == 0x58465342 /* xfs */;
}

// The drive or volume root of a volume name as the requestors pass it ("C:",
// "C:\", "\\?\Volume{...}\"); empty when it is neither.
std::string root_of(std::string_view volume) {
  std::string v(volume);
  if (v.size() >= 2 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':' &&
      (v.size() == 2 || (v.size() == 3 && (v[2] == '\\' || v[2] == '/'))))
    return std::string(1, char(std::toupper(static_cast<unsigned char>(v[0])))) + ":\\";
  if (v.size() > 10 && v.compare(0, 4, "\\\\?\\") == 0) {
    if (v.back() != '\\') v += '\\';
    return v;
  }
  return {};
}

// Which providers support a volume: 2 both, 1 only the default one, 0 none.
int support_of(const std::string& root, const std::string& dir) {
  const std::string fact = lower(volume_fact(root, "vss"));
  if (fact == "software") return 2;
  if (fact == "default") return 1;
  if (fact == "none") return 0;
  if (settings()["plain_copy"] == "yes") return 2;
  return can_clone(dir) ? 2 : 0;
}

}  // namespace plat::vss::detail

