#include "platform/volumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/beneath_mount.h"
#include "platform/host_names.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/lock_file.h"
#include "platform/text_lines.h"
#include "platform/vss.h"
#include "platform/win_error.h"

namespace plat {
namespace {

bool volume_is_sep(char c) { return c == '/' || c == '\\'; }
bool volume_is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string volume_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string volume_trim(std::string_view s) { return std::string(trimmed(s, white_space)); }

// The table's key of a drive or volume name: "c:" or "volume{...}"; empty
// when the text names neither.
std::string key_of(std::string_view name) {
  if (name.size() >= 4 && volume_is_sep(name[0]) && volume_is_sep(name[1]) && (name[2] == '?' || name[2] == '.') &&
      volume_is_sep(name[3]))
    name.remove_prefix(4);
  while (!name.empty() && volume_is_sep(name.back())) name.remove_suffix(1);
  if ((name.size() == 1 && volume_is_letter(name[0])) || (name.size() == 2 && volume_is_letter(name[0]) && name[1] == ':'))
    return volume_lower(name.substr(0, 1)) + ":";
  const std::string l = volume_lower(name);
  if (l.size() > 8 && l.compare(0, 7, "volume{") == 0 && l.back() == '}' && l.find('}') == l.size() - 1)
    return l;
  return {};
}

struct volume_table_s {
  std::string file;
  bool present = false;
  struct timespec mtime{};
  off_t size = 0;
  bool mounts_present = false;
  struct timespec mounts_mtime{};
  off_t mounts_size = 0;
  std::shared_ptr<const std::map<std::string, std::string>> dirs;
};

// Keys of the table besides drives ("c:") and volumes ("volume{...}"), from the
// host's own mount points (mount_points.cfg): "mnt:<mount point, lower case>" ->
// volume key, "dev:<volume key>" -> device, "ro:<volume key>" -> "1".
constexpr const char* mount_key = "mnt:";
constexpr const char* device_key = "dev:";
constexpr const char* read_only_key = "ro:";
// "line:<key>" -> "1": a line of volumes.cfg names the drive's or volume's
// directory by its absolute path, a directory of the host that is never made
// (a mistyped line would become an empty volume).
constexpr const char* line_key = "line:";

bool is_volume_key(const std::string& k) { return k.size() > 2 && k.compare(0, 7, "volume{") == 0; }

// "X:\" or "C:\mnt\data\" in the table's lower-case form, '\\' ended; empty when
// the text is neither.
// The components of a path's rest without empty ones and '.', each with the
// offset after it.
std::vector<std::pair<std::string_view, size_t>> components(std::string_view rest);

std::string mount_point_key(std::string_view mp) {
  if (mp.size() < 2 || !volume_is_letter(mp[0]) || mp[1] != ':') return {};
  std::string out = volume_lower(mp.substr(0, 2));
  const std::string_view rest = mp.substr(2);
  for (const auto& [c, next] : components(rest)) {
    if (c == "..") return {};
    out += "\\" + volume_lower(c);
  }
  return out + "\\";
}

void read_mount_points(const std::string& file, std::map<std::string, std::string>& dirs) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind)) continue;
    const auto eq = line.find(" = ");
    if (kind == "readonly") {
      std::string name;
      words >> name;
      if (const std::string k = key_of(name); is_volume_key(k)) dirs[read_only_key + k] = "1";
      continue;
    }
    if (eq == std::string::npos) continue;
    const std::string value = volume_trim(std::string_view(line).substr(eq + 3));
    if (kind == "mount" || kind == "device") {
      const std::string what = volume_trim(std::string_view(line).substr(kind.size(), eq - kind.size()));
      if (kind == "device") {
        if (const std::string k = key_of(what); is_volume_key(k) && !value.empty()) dirs[device_key + k] = value;
        continue;
      }
      const std::string mp = mount_point_key(what), vol = key_of(value);
      if (mp.empty() || !is_volume_key(vol)) continue;
      dirs[mount_key + mp] = vol;
      continue;
    }
    const std::string k = key_of(kind);
    if (!is_volume_key(k) || value.empty() || value[0] != '/' || dirs.count(k)) continue;
    std::string dir = value;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    dirs[k] = dir;
  }
  // A drive letter mount point is a drive of the volume's directory.
  std::vector<std::pair<std::string, std::string>> drives;
  for (const auto& [k, v] : dirs)
    if (k.rfind(mount_key, 0) == 0 && k.size() == 7)
      if (const auto it = dirs.find(v); it != dirs.end() && !dirs.count(k.substr(4, 2)))
        drives.emplace_back(k.substr(4, 2), it->second);
  for (auto& [d, dir] : drives) dirs[d] = dir;
}

// Never destroyed: a thread still receiving while the process exits looks up
// paths after the static destructors have run.
std::mutex& g_table_mutex = *new std::mutex;
volume_table_s& g_volume_table = *new volume_table_s;

// A watch on the host root tells of every write, rename or removal of the
// table's files, this process's or another's, before the writer's call returns,
// so a look-up reads one empty queue instead of stating both files; a watch on
// each drive directory made tells of its removal. Without a watch (no inotify,
// the root not there yet) each look-up stats as before.
struct volume_watch_s {
  int fd = -1;
  bool unavailable = false;
  std::string root;  // the host root watched
  int root_wd = -1;
  bool stale = true;
  std::set<std::string> made;  // drive directories known to exist
  std::set<int> made_wds;
};
volume_watch_s& g_volume_watch = *new volume_watch_s;
// Set in a forked child: the inherited queue is the parent's, never read here.
std::atomic<bool> g_volume_watch_forked{false};

constexpr uint32_t volume_root_events = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                        IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
constexpr uint32_t volume_dir_events = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;

void volume_watch_forget(volume_watch_s& w) {
  if (w.fd >= 0) ::close(w.fd);
  w = volume_watch_s{};
}

// Reads what the queue holds (under g_table_mutex); the table is stale after a
// change of its files or of the root, a drive directory unknown after its removal.
void volume_watch_drain(volume_watch_s& w) {
  if (g_volume_watch_forked.exchange(false)) volume_watch_forget(w);
  if (w.fd < 0 && !w.unavailable) {
    w.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    w.unavailable = w.fd < 0;
    static const bool at_fork = [] {
      return ::pthread_atfork(nullptr, nullptr, [] { g_volume_watch_forked.store(true); }) == 0;
    }();
    (void)at_fork;
  }
  if (w.fd < 0) return;
  // Static (the caller holds g_table_mutex): no 4 KiB frame per look-up.
  alignas(struct inotify_event) static char buf[4096];
  for (;;) {
    const ssize_t n = ::read(w.fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += ssize_t(sizeof(struct inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        // Events were lost: start again with a fresh queue.
        volume_watch_forget(w);
        return;
      }
      const bool gone = e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED);
      if (e->wd == w.root_wd) {
        if (gone) {
          if (!(e->mask & IN_IGNORED)) ::inotify_rm_watch(w.fd, w.root_wd);
          w.root_wd = -1;
          w.stale = true;
        } else if (e->len > 0 && (std::strcmp(e->name, volumes_file_name) == 0 ||
                                  std::strcmp(e->name, mount_points_file_name) == 0)) {
          w.stale = true;
        }
      }
      if (gone && w.made_wds.count(e->wd)) {
        w.made.clear();
        if (e->mask & IN_IGNORED) w.made_wds.erase(e->wd);
      }
    }
  }
}

// The table read from the files (the default without volumes.cfg).
void read_volume_table(const std::string& root, volume_table_s& t) {
  auto dirs = std::make_shared<std::map<std::string, std::string>>();
  const auto under_root = [&root](std::string_view rel) { return root == "/" ? "/" + std::string(rel) : root + "/" + std::string(rel); };
  if (t.present) {
    std::ifstream in(t.file);
    std::string line;
    while (std::getline(in, line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = key_of(volume_trim(std::string_view(line).substr(0, eq)));
      std::string dir = volume_trim(std::string_view(line).substr(eq + 1));
      if (key.empty() || dir.empty()) continue;
      const bool own = dir[0] != '/';
      if (own) dir = under_root(dir);
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      if (dirs->emplace(key, dir).second && !own) (*dirs)[line_key + key] = "1";
    }
  } else {
    dirs->emplace("c:", under_root("drives/C"));
  }
  if (t.mounts_present) read_mount_points(under_root(mount_points_file_name), *dirs);
  t.dirs = std::move(dirs);
}

// The current table, re-read when the host root or the files changed; shared,
// not copied, between look-ups (one is made per received file).
std::shared_ptr<const std::map<std::string, std::string>> current_table_ptr() {
  const std::string root = host_root();
  std::lock_guard<std::mutex> lock(g_table_mutex);
  volume_watch_s& w = g_volume_watch;
  volume_watch_drain(w);
  if (w.root != root) {
    if (w.fd >= 0 && w.root_wd >= 0) ::inotify_rm_watch(w.fd, w.root_wd);
    w.root = root;
    w.root_wd = -1;
    w.stale = true;
    w.made.clear();
  }
  if (w.fd >= 0 && w.root_wd < 0) {
    w.root_wd = ::inotify_add_watch(w.fd, root.c_str(), volume_root_events);
    w.stale = true;
  }
  const bool watched = w.root_wd >= 0;
  // Read for w.root (a change of root makes it stale).
  if (watched && !w.stale && g_volume_table.dirs && !g_volume_table.dirs->empty()) return g_volume_table.dirs;
  const std::string file = root == "/" ? std::string("/") + volumes_file_name : root + "/" + volumes_file_name;
  // Cleared before the files are read: a change from now on is in the queue.
  w.stale = !watched;
  struct stat st{}, mst{};
  const bool present = ::stat(file.c_str(), &st) == 0;
  const std::string mounts_file = root == "/" ? std::string("/") + mount_points_file_name : root + "/" + mount_points_file_name;
  const bool mounts = ::stat(mounts_file.c_str(), &mst) == 0;
  if (g_volume_table.file == file && g_volume_table.present == present &&
      (!present || (g_volume_table.size == st.st_size && g_volume_table.mtime.tv_sec == st.st_mtim.tv_sec &&
                    g_volume_table.mtime.tv_nsec == st.st_mtim.tv_nsec)) &&
      g_volume_table.mounts_present == mounts &&
      (!mounts || (g_volume_table.mounts_size == mst.st_size && g_volume_table.mounts_mtime.tv_sec == mst.st_mtim.tv_sec &&
                   g_volume_table.mounts_mtime.tv_nsec == mst.st_mtim.tv_nsec)) &&
      g_volume_table.dirs && !g_volume_table.dirs->empty() && !watched)
    return g_volume_table.dirs;
  volume_table_s t;
  t.file = file;
  t.present = present;
  t.mounts_present = mounts;
  t.mounts_mtime = mst.st_mtim;
  t.mounts_size = mst.st_size;
  if (present) {
    t.mtime = st.st_mtim;
    t.size = st.st_size;
  }
  read_volume_table(root, t);
  g_volume_table = t;
  return t.dirs;
}

// Makes a drive's directory when missing; one known to exist (watched since it
// was made or found) is not looked at again until the watch tells of its removal.
bool volume_drive_dir_made(const std::string& dir) {
  {
    // The queue was read by this look-up's table a moment ago.
    std::lock_guard<std::mutex> lock(g_table_mutex);
    if (g_volume_watch.made.count(dir)) return true;
  }
  if (!make_dirs(dir)) return false;
  std::lock_guard<std::mutex> lock(g_table_mutex);
  volume_watch_s& w = g_volume_watch;
  if (w.fd < 0) return true;
  const int wd = ::inotify_add_watch(w.fd, dir.c_str(), volume_dir_events);
  if (wd >= 0) {
    w.made_wds.insert(wd);
    w.made.insert(dir);
  }
  return true;
}


struct beneath_s {
  std::string dir;  // host directory, without a trailing '/'
  int fd = -1;
  int holders = 0;
};

std::mutex g_beneath_mutex;
// Every descriptor ever held stays here (holders 0 once released).
std::vector<beneath_s> g_beneath;
std::atomic<int> g_beneath_held{0};

std::string trimmed_dir(std::string_view dir) {
  std::string d(dir);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

bool refuse() {
  set_last_error(ERROR_PATH_NOT_FOUND);
  return false;
}

// base joined with the components of rest; '.' and '..' resolved, never above base.
bool beneath(const std::string& base, std::string_view rest, bool create_base, std::string* host_path_out);

}  // namespace

std::string volume_dir(std::string_view name) {
  const std::string key = key_of(name);
  if (key.empty()) return {};
  const auto held = current_table_ptr();
  const auto& table = *held;
  const auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

bool missing_volume_dir(std::string_view engine_path, std::string* name, std::string* dir) {
  std::string_view rest = engine_path;
  if (rest.size() >= 4 && volume_is_sep(rest[0]) && volume_is_sep(rest[1]) && (rest[2] == '?' || rest[2] == '.') &&
      volume_is_sep(rest[3]))
    rest.remove_prefix(4);
  std::string_view head;
  if (rest.size() >= 2 && volume_is_letter(rest[0]) && rest[1] == ':')
    head = rest.substr(0, 2);
  else if (const size_t close = rest.find('}'); close != std::string_view::npos)
    head = rest.substr(0, close + 1);
  const std::string key = key_of(head);
  if (key.empty()) return false;
  const auto held = current_table_ptr();
  // Not a directory below the host root nor a volume the host added.
  if (!held->count(line_key + key)) return false;
  const std::string found = held->at(key);
  struct stat st{};
  if (::stat(found.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  if (name) *name = key.size() == 2 ? std::string(1, char(std::toupper(static_cast<unsigned char>(key[0])))) + ":"
                                    : std::string(head);
  if (dir) *dir = found;
  return true;
}

namespace {

// The device of a "GLOBALROOT\Device\<name>" path's rest ("\Device\<name>",
// separators of either kind, in the text it came in); empty for any other.
std::string_view device_of(std::string_view rest) {
  static constexpr std::string_view root = "globalroot", dev = "device";
  if (rest.size() <= root.size() + dev.size() + 2 || volume_lower(rest.substr(0, root.size())) != root ||
      !volume_is_sep(rest[root.size()]))
    return {};
  const std::string_view after = rest.substr(root.size());
  if (volume_lower(after.substr(1, dev.size())) != dev || !volume_is_sep(after[dev.size() + 1])) return {};
  size_t end = dev.size() + 2;
  while (end < after.size() && !volume_is_sep(after[end])) ++end;
  return end == dev.size() + 2 ? std::string_view() : after.substr(0, end);
}

// The key of the volume the host gave a device ("\Device\HarddiskVolume2"); empty when none has it.
std::string volume_key_of_device(const std::map<std::string, std::string>& table, std::string_view device) {
  std::string wanted(device);
  for (char& c : wanted)
    if (c == '/') c = '\\';
  wanted = volume_lower(wanted);
  const size_t prefix = std::string_view(device_key).size();
  for (auto it = table.lower_bound(device_key); it != table.end() && it->first.rfind(device_key, 0) == 0; ++it)
    if (volume_lower(it->second) == wanted && table.count(it->first.substr(prefix))) return it->first.substr(prefix);
  return {};
}

}  // namespace

bool map_engine_path(std::string_view path, std::string* host_path_out, bool create_drive_dir) {
  std::string_view rest = path;
  std::string key;
  const bool prefixed = rest.size() >= 4 && volume_is_sep(rest[0]) && volume_is_sep(rest[1]) &&
                        (rest[2] == '?' || rest[2] == '.') && volume_is_sep(rest[3]);
  if (prefixed) {
    rest.remove_prefix(4);
    if (rest.size() >= 2 && volume_is_letter(rest[0]) && rest[1] == ':') {
      key = key_of(rest.substr(0, 2));
      rest.remove_prefix(2);
    } else if (std::string_view device = device_of(rest); !device.empty()) {
      // A shadow copy's device resolves into its copy, a volume's device
      // ("\\?\GLOBALROOT\Device\HarddiskVolume2\x") into the volume that
      // has it; other devices do not.
      std::string tail;
      const std::string copy = vss::copy_dir_of_device(path, &tail);
      if (!copy.empty()) return beneath(copy, tail, false, host_path_out);
      const auto held = current_table_ptr();
      key = volume_key_of_device(*held, device);
      if (key.empty()) return refuse();
      rest.remove_prefix(size_t(device.data() + device.size() - rest.data()));
    } else if (const auto close = rest.find('}'); close != std::string_view::npos) {
      key = key_of(rest.substr(0, close + 1));
      rest.remove_prefix(close + 1);
    }
    if (key.empty()) return refuse();  // UNC and other device paths
  } else if (rest.size() >= 2 && volume_is_sep(rest[0]) && volume_is_sep(rest[1])) {
    return refuse();  // a network share
  } else if (rest.size() >= 2 && volume_is_letter(rest[0]) && rest[1] == ':') {
    key = key_of(rest.substr(0, 2));
    rest.remove_prefix(2);
  } else {
    std::string host(path);
    if (host.empty() || host[0] != '/')
      for (char& c : host)
        if (c == '\\') c = '/';
    if (host_path_out) *host_path_out = host;
    return true;
  }
  const auto held = current_table_ptr();
  const auto& table = *held;
  const auto it = table.find(key);
  if (it == table.end()) return refuse();
  // A folder the host mounted a volume at resolves into that volume; the
  // deepest mount point holding the path counts.
  const auto first_mount = table.lower_bound(mount_key);
  if (key.size() == 2 && first_mount != table.end() && first_mount->first.rfind(mount_key, 0) == 0) {
    std::string prefix = key, base;
    size_t tail = std::string_view::npos;
    for (const auto& [c, next] : components(rest)) {
      if (c == "..") break;
      prefix += "\\" + volume_lower(c);
      if (const auto m = table.find(mount_key + prefix + "\\"); m != table.end())
        if (const auto v = table.find(m->second); v != table.end()) {
          base = v->second;
          tail = next;
        }
    }
    if (tail != std::string_view::npos) return beneath(base, rest.substr(tail), false, host_path_out);
  }
  return beneath(it->second, rest, create_drive_dir && !table.count(line_key + key), host_path_out);
}

namespace {

std::vector<std::pair<std::string_view, size_t>> components(std::string_view rest) {
  std::vector<std::pair<std::string_view, size_t>> out;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t end = pos;
    while (end < rest.size() && !volume_is_sep(rest[end])) ++end;
    const std::string_view c = rest.substr(pos, end - pos);
    pos = end + 1;
    if (!c.empty() && c != ".") out.emplace_back(c, std::min(pos, rest.size()));
  }
  return out;
}

bool beneath(const std::string& base, std::string_view rest, bool create_base, std::string* host_path_out) {
  // One pass: a component is appended as it comes, '..' cuts the last one off
  // again (a host name holds no '/'), never below base.
  std::string host = base;
  host.reserve(base.size() + rest.size() + 1);
  const size_t floor = host.size();
  for (size_t pos = 0; pos <= rest.size();) {
    size_t end = pos;
    while (end < rest.size() && !volume_is_sep(rest[end])) ++end;
    const std::string_view c = rest.substr(pos, end - pos);
    pos = end + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (host.size() == floor) return refuse();
      const size_t slash = host.rfind('/');
      host.resize(slash == std::string::npos || slash < floor ? floor : slash);
      continue;
    }
    if (host.empty() || host.back() != '/') host += '/';
    if (needs_host_name(c))
      host += host_name(c);
    else
      host.append(c);
  }
  if (create_base && !volume_drive_dir_made(base)) return refuse();
  if (host_path_out) *host_path_out = std::move(host);
  return true;
}

}  // namespace

void hold_beneath_mount(std::string_view host_dir, int dir_fd) {
  if (dir_fd < 0) return;
  const std::string dir = trimmed_dir(host_dir);
  struct stat given{};
  const bool known = ::fstat(dir_fd, &given) == 0;
  std::lock_guard<std::mutex> lock(g_beneath_mutex);
  int holders = 0;
  for (beneath_s& b : g_beneath) {
    if (b.dir != dir) continue;
    struct stat held{};
    if (known && ::fstat(b.fd, &held) == 0 && held.st_dev == given.st_dev && held.st_ino == given.st_ino) {
      ::close(dir_fd);
      if (b.holders++ == 0) g_beneath_held.fetch_add(1);
      return;
    }
    // The directory was made again since: its new descriptor serves from now on.
    if (b.holders > 0) g_beneath_held.fetch_sub(1);
    holders = b.holders;
    b.holders = 0;
    b.dir.clear();
  }
  g_beneath.push_back({dir, dir_fd, holders + 1});
  g_beneath_held.fetch_add(1);
}

void release_beneath_mount(std::string_view host_dir) {
  const std::string dir = trimmed_dir(host_dir);
  std::lock_guard<std::mutex> lock(g_beneath_mutex);
  for (beneath_s& b : g_beneath)
    if (b.dir == dir && b.holders > 0) {
      if (--b.holders == 0) g_beneath_held.fetch_sub(1);
      return;
    }
}

std::string beneath_mount(std::string host) {
  if (g_beneath_held.load(std::memory_order_relaxed) == 0 || host.empty() || host[0] != '/') return host;
  std::lock_guard<std::mutex> lock(g_beneath_mutex);
  const beneath_s* best = nullptr;
  for (const beneath_s& b : g_beneath)
    if (b.holders > 0 && host.compare(0, b.dir.size(), b.dir) == 0 &&
        (host.size() == b.dir.size() || host[b.dir.size()] == '/') && (!best || b.dir.size() > best->dir.size()))
      best = &b;
  if (!best) return host;
  return "/proc/self/fd/" + std::to_string(best->fd) + host.substr(best->dir.size());
}

bool close_unheld_beneath_mounts() {
  std::lock_guard<std::mutex> lock(g_beneath_mutex);
  bool none_held = true;
  std::erase_if(g_beneath, [&](const beneath_s& b) {
    if (b.holders > 0) {
      none_held = false;
      return false;
    }
    ::close(b.fd);
    return true;
  });
  return none_held;
}

bool host_to_engine_path(std::string_view host, std::string* engine) {
  const auto held = current_table_ptr();
  const auto& table = *held;
  const std::map<std::string, std::string>::value_type* best = nullptr;
  for (const auto& entry : table) {
    if (entry.first.size() != 2) continue;  // drives only
    const std::string& dir = entry.second;
    const bool inside = host.compare(0, dir.size(), dir) == 0 &&
                        (host.size() == dir.size() || host[dir.size()] == '/' || dir == "/");
    if (inside && (!best || dir.size() > best->second.size())) best = &entry;
  }
  if (!best) return false;
  std::string rest(host.substr(best->second.size() == 1 ? 0 : best->second.size()));
  while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  std::string out(1, char(std::toupper(static_cast<unsigned char>(best->first[0]))));
  out += ":/";
  out += engine_name(rest);
  if (engine) *engine = out;
  return true;
}

std::vector<std::string> volume_mount_paths(std::string_view volume_name) {
  std::vector<std::string> out;
  const std::string key = key_of(volume_name);
  if (key.size() <= 2) return out;
  const auto held = current_table_ptr();
  const auto& table = *held;
  const auto it = table.find(key);
  if (it == table.end()) return out;
  for (const auto& entry : table)
    if (entry.first.size() == 2 && entry.second == it->second && !table.count(mount_key + entry.first + "\\"))
      out.push_back(std::string(1, char(std::toupper(static_cast<unsigned char>(entry.first[0])))) + ":\\");
  // The host's own mount points of the volume (lower case, the drive letter upper).
  for (const auto& entry : table)
    if (entry.first.rfind(mount_key, 0) == 0 && entry.second == key) {
      std::string mp = entry.first.substr(4);
      mp[0] = char(std::toupper(static_cast<unsigned char>(mp[0])));
      out.push_back(mp);
    }
  return out;
}

std::string volume_mounted_at(std::string_view host_dir) {
  std::string dir(host_dir);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const auto held = current_table_ptr();
  for (const auto& entry : *held)
    if (is_volume_key(entry.first) && entry.second == dir) return "\\\\?\\Volume" + entry.first.substr(6) + "\\";
  return {};
}

std::vector<std::string> volume_table_names() {
  std::vector<std::string> drives, volumes;
  const auto held = current_table_ptr();
  for (const auto& entry : *held) {
    if (entry.first.size() == 2)
      drives.push_back(std::string(1, char(std::toupper(static_cast<unsigned char>(entry.first[0])))) + ":\\");
    else if (is_volume_key(entry.first))
      volumes.push_back("Volume" + entry.first.substr(6));
  }
  drives.insert(drives.end(), volumes.begin(), volumes.end());
  return drives;
}

std::string volume_of_device(std::string_view path) {
  if (path.size() < 5 || !volume_is_sep(path[0]) || !volume_is_sep(path[1]) || (path[2] != '?' && path[2] != '.') ||
      !volume_is_sep(path[3]))
    return {};
  const std::string_view rest = path.substr(4), device = device_of(rest);
  if (device.empty()) return {};
  for (char c : rest.substr(size_t(device.data() + device.size() - rest.data())))
    if (!volume_is_sep(c)) return {};
  const std::string key = volume_key_of_device(*current_table_ptr(), device);
  return key.empty() ? key : "Volume" + key.substr(6);
}

std::string raw_volume_image(std::string_view device) {
  std::string key = key_of(device);
  if (key.empty()) key = key_of(volume_of_device(device));
  if (key.empty() || volume_dir(key).empty()) {
    set_last_error(ERROR_PATH_NOT_FOUND);
    return {};
  }
  if (key.size() == 2) key = std::string(1, char(std::toupper(static_cast<unsigned char>(key[0]))));
  return host_path("rawvol/" + key + ".img");
}

raw_volume_geometry_s raw_volume_geometry(const std::string& image) {
  raw_volume_geometry_s g;
  std::ifstream in(image + ".geometry");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = volume_lower(volume_trim(std::string_view(line).substr(0, eq)));
    const std::string value = volume_trim(std::string_view(line).substr(eq + 1));
    const unsigned long n = std::strtoul(value.c_str(), nullptr, 10);
    if (key == "bytes_per_sector" && n >= 512 && n <= 65536 && !(n & (n - 1))) g.bytes_per_sector = uint32_t(n);
    if (key == "cluster_size" && n >= 512 && n <= (1ul << 26) && !(n & (n - 1))) g.cluster_size = uint32_t(n);
    if (key == "file_system") g.file_system = value.substr(0, 15);
  }
  return g;
}

namespace {

std::mutex g_mounts_mutex;

// The host's mount points file, changed under its lock (threads and processes).
template <class F>
bool change_mount_points(F change) {
  std::lock_guard<std::mutex> g(g_mounts_mutex);
  const std::string file = host_path(mount_points_file_name);
  const lock_file_c lock(file + ".lock");
  if (!lock.open()) return false;
  std::vector<std::string> lines;
  {
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);)
      if (!volume_trim(l).empty()) lines.push_back(l);
  }
  bool ok = change(lines);
  if (ok) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    ok = write_file_atomic(file, text, 0644);
  }
  return ok;
}

std::string first_word(const std::string& l) {
  std::istringstream w(l);
  std::string k;
  w >> k;
  return k;
}

std::string value_of(const std::string& l) {
  const auto eq = l.find(" = ");
  return eq == std::string::npos ? std::string() : volume_trim(std::string_view(l).substr(eq + 3));
}

}  // namespace

bool add_volume(std::string_view volume_name, const std::string& host_dir, std::string_view device, bool read_only) {
  const std::string key = key_of(volume_name);
  if (!is_volume_key(key) || host_dir.empty() || host_dir[0] != '/' || !volume_dir(volume_name).empty())
    return refuse();
  const std::string name = "Volume" + key.substr(6);
  return change_mount_points([&](std::vector<std::string>& lines) {
    lines.push_back(name + " = " + host_dir);
    if (!device.empty()) lines.push_back("device " + name + " = " + std::string(device));
    if (read_only) lines.push_back("readonly " + name);
    return true;
  });
}

bool remove_volume(std::string_view volume_name) {
  const std::string key = key_of(volume_name);
  if (!is_volume_key(key)) return refuse();
  return change_mount_points([&](std::vector<std::string>& lines) {
    std::erase_if(lines, [&](const std::string& l) {
      const std::string k = first_word(l);
      if (k == "mount") return key_of(value_of(l)) == key;
      if (k == "device" || k == "readonly") {
        std::istringstream w(l);
        std::string kind, name;
        w >> kind >> name;
        return key_of(name) == key;
      }
      return key_of(k) == key;
    });
    return true;
  });
}

bool set_volume_mount_point(std::string_view mount_point, std::string_view volume_name) {
  const std::string mp = mount_point_key(mount_point), key = key_of(volume_name);
  // A control character names no Windows folder, and a line end would split
  // the mount table's line.
  const bool control = std::any_of(mount_point.begin(), mount_point.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (mp.empty() || mount_point.empty() || !volume_is_sep(mount_point.back()) || control) {
    set_last_error(ERROR_INVALID_NAME);
    return false;
  }
  if (!is_volume_key(key) || volume_dir(volume_name).empty()) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return false;
  }
  const auto held = current_table_ptr();
  if (held->count(mount_key + mp)) {
    set_last_error(ERROR_DIR_NOT_EMPTY);
    return false;
  }
  if (mp.size() == 3) {
    // A drive letter: free ones only.
    if (held->count(mp.substr(0, 2))) {
      set_last_error(ERROR_DIR_NOT_EMPTY);
      return false;
    }
  } else {
    // A folder: an existing, empty directory of a drive.
    std::string host;
    struct stat st{};
    if (!map_engine_path(mount_point, &host, false) || ::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      set_last_error(ERROR_PATH_NOT_FOUND);
      return false;
    }
    if (DIR* d = ::opendir(host.c_str())) {
      bool empty = true;
      while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
      ::closedir(d);
      if (!empty) {
        set_last_error(ERROR_DIR_NOT_EMPTY);
        return false;
      }
    }
  }
  std::string given(mount_point);
  for (char& c : given)
    if (c == '/') c = '\\';
  return change_mount_points([&](std::vector<std::string>& lines) {
    lines.push_back("mount " + given + " = Volume" + key.substr(6));
    return true;
  });
}

bool delete_volume_mount_point(std::string_view mount_point) {
  const std::string mp = mount_point_key(mount_point);
  if (mp.empty() || !current_table_ptr()->count(mount_key + mp)) {
    set_last_error(ERROR_NOT_A_REPARSE_POINT);
    return false;
  }
  return change_mount_points([&](std::vector<std::string>& lines) {
    std::erase_if(lines, [&](const std::string& l) {
      if (first_word(l) != "mount") return false;
      const auto eq = l.find(" = ");
      return eq != std::string::npos && mount_point_key(volume_trim(std::string_view(l).substr(5, eq - 5))) == mp;
    });
    return true;
  });
}

namespace {

// The volume key of a volume name, or of a drive letter the host mounted one at.
std::string own_volume_key(const std::map<std::string, std::string>& table, std::string_view name) {
  const std::string key = key_of(name);
  if (key.size() != 2) return key;
  const auto m = table.find(mount_key + key + "\\");
  return m == table.end() ? std::string() : m->second;
}

}  // namespace

std::string volume_device(std::string_view volume_name) {
  const auto held = current_table_ptr();
  const auto it = held->find(device_key + own_volume_key(*held, volume_name));
  return it == held->end() ? std::string() : it->second;
}

bool volume_read_only(std::string_view volume_name) {
  const auto held = current_table_ptr();
  return held->count(read_only_key + own_volume_key(*held, volume_name)) > 0;
}

}  // namespace plat
