#include "platform/volume_facts.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/disk_images.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/win_error.h"

namespace plat {
namespace {


bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string facts_lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The table's name of a root: "C:" for a drive, "Volume{...}" for a volume
// GUID root or a volume's device path; empty for anything else.
std::string name_of_root(std::string_view root) {
  std::string_view r = root;
  if (r.size() >= 4 && is_sep(r[0]) && is_sep(r[1]) && (r[2] == '?' || r[2] == '.') && is_sep(r[3]))
    r.remove_prefix(4);
  while (!r.empty() && is_sep(r.back())) r.remove_suffix(1);
  if ((r.size() == 1 && is_letter(r[0])) || (r.size() == 2 && is_letter(r[0]) && r[1] == ':'))
    return std::string(1, char(std::toupper(static_cast<unsigned char>(r[0])))) + ":";
  const std::string l = facts_lower(std::string(r));
  if (l.size() > 8 && l.compare(0, 7, "volume{") == 0 && l.back() == '}' && l.find_first_of("/\\") == std::string::npos)
    return "Volume" + l.substr(6);
  // A volume's device ("\\?\GLOBALROOT\Device\HarddiskVolume2\") is another name of it.
  return volume_of_device(root);
}

// The settings of the facts file for one name, lowered keys.
std::map<std::string, std::string> facts_of(const std::string& name) {
  std::map<std::string, std::string> facts;
  std::ifstream in(host_path(volume_facts_file_name));
  std::string line;
  const std::string wanted = facts_lower(name);
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    if (facts_lower(name_of_root(first)) != wanted) continue;
    std::string word;
    while (words >> word) {
      const auto eq = word.find('=');
      if (eq == std::string::npos) continue;
      facts[facts_lower(word.substr(0, eq))] = word.substr(eq + 1);
    }
  }
  return facts;
}

std::string volume_fact(const std::map<std::string, std::string>& f, const char* key) {
  const auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

uint32_t type_of(const std::map<std::string, std::string>& f) {
  const std::string t = facts_lower(volume_fact(f, "type"));
  if (t.empty() || t == "fixed") return DRIVE_FIXED;
  if (t == "removable") return DRIVE_REMOVABLE;
  if (t == "remote") return DRIVE_REMOTE;
  if (t == "cdrom") return DRIVE_CDROM;
  if (t == "ramdisk") return DRIVE_RAMDISK;
  return DRIVE_UNKNOWN;
}

uint32_t default_flags(const std::string& fs) {
  const std::string l = facts_lower(fs);
  if (l == "ntfs")
    return FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS |
           FILE_FILE_COMPRESSION | FILE_VOLUME_QUOTAS | FILE_SUPPORTS_SPARSE_FILES | FILE_SUPPORTS_REPARSE_POINTS |
           FILE_SUPPORTS_OBJECT_IDS | FILE_SUPPORTS_ENCRYPTION | FILE_NAMED_STREAMS;
  if (l == "refs")
    return FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS |
           FILE_SUPPORTS_SPARSE_FILES | FILE_SUPPORTS_REPARSE_POINTS | FILE_NAMED_STREAMS;
  return FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
}

// A volume GUID name that stays the same for a drive of this host.
std::string derived_guid(const std::string& name, const std::string& dir) {
  uint64_t h1 = 1469598103934665603ull, h2 = 1099511628211ull * 31;
  for (char c : facts_lower(name) + "|" + dir) {
    h1 = (h1 ^ uint8_t(c)) * 1099511628211ull;
    h2 = (h2 ^ uint8_t(c)) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "Volume{%08x-%04x-%04x-%04x-%012llx}", unsigned(h1 >> 32), unsigned(h1 >> 16) & 0xFFFF,
                unsigned(h1) & 0xFFFF, unsigned(h2 >> 48), static_cast<unsigned long long>(h2 & 0xFFFFFFFFFFFFull));
  return buf;
}

// The directory of a root, created for a drive that holds its files there.
bool dir_of(const std::string& name, std::string* dir) {
  *dir = volume_dir(name);
  if (dir->empty()) return fail_with_error(ERROR_PATH_NOT_FOUND);
  // A line of volumes.cfg whose directory is not there: a drive that is not
  // ready, never made (a mistyped line would become an empty volume).
  if (missing_volume_dir(name, nullptr, nullptr)) return fail_with_error(ERROR_NOT_READY);
  if (!make_dirs(*dir)) return fail_with_error(ERROR_NOT_READY);
  return true;
}

bool inside(const std::string& dir, const std::string& parent) {
  return dir.size() > parent.size() && dir.compare(0, parent.size(), parent) == 0 &&
         (parent == "/" || dir[parent.size()] == '/');
}

// The volume GUID name of a root name without "\\?\" and '\'.
bool guid_of(const std::string& name, std::string* guid) {
  if (name.size() > 2) {
    if (volume_dir(name).empty()) return fail_with_error(ERROR_FILE_NOT_FOUND);
    *guid = name;
    return true;
  }
  const std::string dir = volume_dir(name);
  if (dir.empty()) return fail_with_error(ERROR_FILE_NOT_FOUND);
  const auto f = facts_of(name);
  std::string g = volume_fact(f, "guid");
  if (!g.empty()) {
    const std::string n = name_of_root(g);
    if (n.size() > 2) {
      *guid = n;
      return true;
    }
  }
  const std::string mounted = volume_mounted_at(dir);
  *guid = mounted.empty() ? derived_guid(name, dir) : name_of_root(mounted);
  return true;
}

// A volume GUID name the table does not hold may be the name of a drive
// (configured or derived): the drive answers for it.
std::string resolve(const std::string& name) {
  if (name.size() <= 2 || !volume_dir(name).empty()) return name;
  for (const auto& r : volume_table_names()) {
    if (r.size() != 3) continue;
    const std::string drive = name_of_root(r);
    std::string g;
    if (guid_of(drive, &g) && facts_lower(g) == facts_lower(name)) return drive;
  }
  return name;
}

}  // namespace

std::string volume_fact(std::string_view root, const char* key) {
  const std::string name = name_of_root(root);
  return name.empty() ? std::string() : volume_fact(facts_of(name), key);
}

bool get_logical_drive_strings(std::vector<std::string>* roots) {
  if (!roots) return fail_with_error(ERROR_INVALID_PARAMETER);
  roots->clear();
  for (const auto& n : volume_table_names())
    if (n.size() == 3) roots->push_back(n);
  return true;
}

uint32_t get_drive_type(std::string_view root) {
  const std::string name = name_of_root(root);
  if (name.empty() || volume_dir(name).empty()) return DRIVE_NO_ROOT_DIR;
  return type_of(facts_of(name));
}

bool get_volume_information(std::string_view root, std::string* fs_name, uint32_t* flags) {
  const std::string name = resolve(name_of_root(root));
  if (name.empty()) return fail_with_error(ERROR_INVALID_NAME);
  const auto f = facts_of(name);
  const uint32_t type = name.size() == 2 ? type_of(f) : DRIVE_FIXED;
  // A removable or optical drive answers only with its medium in.
  if ((type == DRIVE_CDROM || type == DRIVE_REMOVABLE) && facts_lower(volume_fact(f, "media")) != "yes")
    return fail_with_error(ERROR_NOT_READY);
  std::string dir;
  if (!dir_of(name, &dir)) return false;
  std::string fs = volume_fact(f, "fs");
  if (fs.empty()) fs = "NTFS";
  uint32_t fl = default_flags(fs);
  if (const std::string given = volume_fact(f, "flags"); !given.empty()) fl = uint32_t(std::strtoul(given.c_str(), nullptr, 0));
  struct statvfs sv{};
  const std::string ro = facts_lower(volume_fact(f, "readonly"));
  if (ro == "yes" || ro == "1" || ro == "true" || volume_read_only(name) ||
      (::statvfs(dir.c_str(), &sv) == 0 && (sv.f_flag & ST_RDONLY)))
    fl |= FILE_READ_ONLY_VOLUME;
  if (fs_name) *fs_name = fs;
  if (flags) *flags = fl;
  return true;
}

bool get_disk_free_space(std::string_view root, uint32_t* sectors_per_cluster, uint32_t* bytes_per_sector,
                         uint64_t* free_clusters, uint64_t* total_clusters) {
  const std::string name = resolve(name_of_root(root));
  if (name.empty()) return fail_with_error(ERROR_INVALID_NAME);
  const auto f = facts_of(name);
  std::string dir;
  if (!dir_of(name, &dir)) return false;
  struct statvfs sv{};
  if (::statvfs(dir.c_str(), &sv) != 0) {
    set_last_error_from_errno();
    return false;
  }
  uint32_t bps = uint32_t(std::strtoul(volume_fact(f, "sector").c_str(), nullptr, 0));
  if (bps < 512 || (bps & (bps - 1))) bps = 512;
  const uint64_t frag = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  uint32_t spc = frag > bps ? uint32_t(frag / bps) : 1;
  // A stated cluster size (bytes) stands for the directory's, for a volume of a disk image.
  if (const uint64_t given = std::strtoull(volume_fact(f, "cluster").c_str(), nullptr, 0); given >= bps)
    spc = uint32_t(given / bps);
  const uint64_t cluster = uint64_t(spc) * bps;
  if (sectors_per_cluster) *sectors_per_cluster = spc;
  if (bytes_per_sector) *bytes_per_sector = bps;
  if (free_clusters) *free_clusters = uint64_t(sv.f_bavail) * frag / cluster;
  // A stated free space (bytes) stands for the real one, so that a full volume can be shown.
  if (const std::string given = volume_fact(f, "free"); !given.empty() && free_clusters)
    *free_clusters = std::strtoull(given.c_str(), nullptr, 0) / cluster;
  uint64_t total = uint64_t(sv.f_blocks) * frag / cluster;
  // A stated size (bytes) stands for the directory's file system, for a
  // volume that is a partition of a disk image: free space never exceeds it.
  if (const std::string given = volume_fact(f, "size"); !given.empty()) {
    total = std::strtoull(given.c_str(), nullptr, 0) / cluster;
    if (free_clusters && *free_clusters > total) *free_clusters = total;
  }
  if (total_clusters) *total_clusters = total;
  return true;
}

bool get_volume_name_for_volume_mount_point(std::string_view mount_point, std::string* volume_name) {
  if (mount_point.empty() || !is_sep(mount_point.back())) return fail_with_error(ERROR_INVALID_NAME);
  std::string name = name_of_root(mount_point);
  std::string guid;
  if (!name.empty()) {
    if (name.size() == 2 && get_drive_type(name) != DRIVE_FIXED) return fail_with_error(ERROR_INVALID_PARAMETER);
    if (!guid_of(name, &guid)) return false;
  } else {
    // A folder: the volume mounted there, if any.
    std::string host;
    if (!map_engine_path(mount_point, &host, false)) return false;
    const std::string mounted = volume_mounted_at(host);
    if (mounted.empty()) return fail_with_error(ERROR_NOT_A_REPARSE_POINT);
    guid = name_of_root(mounted);
  }
  if (volume_name) *volume_name = "\\\\?\\" + guid + "\\";
  return true;
}

namespace {

// The device of a name of the table at its place among the names (from 1).
std::string device_of(const std::string& name, size_t place) {
  const auto f = facts_of(name);
  std::string device = volume_fact(f, "device");
  if (device.empty()) device = volume_device(name);
  if (!device.empty()) return device;
  // A volume of the table, or a fixed drive: the number of its place.
  if (name.size() > 2) return "\\Device\\HarddiskVolume" + std::to_string(place);
  switch (type_of(f)) {
    case DRIVE_FIXED: return "\\Device\\HarddiskVolume" + std::to_string(place);
    case DRIVE_REMOTE: return "\\Device\\LanmanRedirector\\;" + name + "0\\host\\share";
    case DRIVE_CDROM: return "\\Device\\CdRom0";
    case DRIVE_REMOVABLE: return "\\Device\\Floppy0";
    default: return "\\Device\\Ramdisk";
  }
}

}  // namespace

bool query_dos_device(std::string_view drive, std::string* target) {
  const std::string name = name_of_root(drive);
  if (name.empty() || volume_dir(name).empty()) return fail_with_error(ERROR_FILE_NOT_FOUND);
  size_t place = 1;
  for (const auto& r : volume_table_names()) {
    if (facts_lower(name_of_root(r)) == facts_lower(name)) break;
    ++place;
  }
  const std::string device = device_of(name, place);
  if (target) *target = device;
  return true;
}

bool get_volume_path_name(std::string_view path, std::string* volume_path) {
  std::string host;
  if (!map_engine_path(path, &host, false)) return false;
  // A volume GUID path lies on the volume it names, whatever its mount points.
  if (path.size() >= 48 && is_sep(path[0]) && is_sep(path[1]) && path[2] == '?' && is_sep(path[3])) {
    const size_t end = path.find_first_of("/\\", 4);
    const std::string name = name_of_root(path.substr(0, end));
    if (name.size() > 2) {
      if (volume_path) *volume_path = "\\\\?\\" + name + "\\";
      return true;
    }
  }
  // The host's own mount points at folders ("C:\mnt\data\") hold what lies below them.
  std::string wanted = facts_lower(std::string(path));
  for (char& c : wanted)
    if (c == '/') c = '\\';
  if (!wanted.empty() && wanted.back() != '\\') wanted += '\\';
  std::string best_point;
  for (const auto& n : volume_table_names()) {
    if (n.size() == 3) continue;
    for (const auto& mp : volume_mount_paths(n))
      if (mp.size() > 3 && mp.size() > best_point.size() && wanted.rfind(facts_lower(mp), 0) == 0) best_point = mp;
  }
  if (!best_point.empty()) {
    if (volume_path) *volume_path = best_point;
    return true;
  }
  std::string best_root;
  size_t best_len = 0;
  std::vector<std::pair<std::string, std::string>> drives;
  for (const auto& n : volume_table_names())
    if (n.size() == 3) drives.emplace_back(n, volume_dir(n));
  // Of the drives of one directory (a volume with a second letter) the path's own letter.
  const auto own_letter = [&](const std::string& root) {
    return path.size() >= 2 && path[1] == ':' && !root.empty() &&
           std::tolower(static_cast<unsigned char>(root[0])) == std::tolower(static_cast<unsigned char>(path[0]));
  };
  for (const auto& [root, dir] : drives)
    if ((host == dir || inside(host, dir)) &&
        (dir.size() > best_len || (dir.size() == best_len && !own_letter(best_root)))) {
      best_root = root;
      best_len = dir.size();
    }
  // Volumes mounted at folders of a drive hold what lies below them.
  for (const auto& n : volume_table_names()) {
    if (n.size() == 3) continue;
    const std::string vdir = volume_dir(n);
    if (!(host == vdir || inside(host, vdir)) || vdir.size() <= best_len) continue;
    for (const auto& [root, dir] : drives) {
      if (!inside(vdir, dir)) continue;
      std::string rel = vdir.substr(dir == "/" ? 1 : dir.size() + 1);
      for (char& c : rel)
        if (c == '/') c = '\\';
      best_root = root + rel + "\\";
      best_len = vdir.size();
      break;
    }
  }
  if (best_root.empty()) return fail_with_error(ERROR_PATH_NOT_FOUND);
  if (volume_path) *volume_path = best_root;
  return true;
}

bool find_volume_mount_points(std::string_view root, std::vector<std::string>* mount_points) {
  const std::string name = resolve(name_of_root(root));
  if (name.empty()) return fail_with_error(ERROR_INVALID_NAME);
  const std::string dir = volume_dir(name);
  if (dir.empty()) return fail_with_error(ERROR_FILE_NOT_FOUND);
  std::vector<std::string> found;
  for (const auto& n : volume_table_names()) {
    if (n.size() == 3) continue;
    const std::string vdir = volume_dir(n);
    if (!inside(vdir, dir)) continue;
    std::string rel = vdir.substr(dir == "/" ? 1 : dir.size() + 1);
    for (char& c : rel)
      if (c == '/') c = '\\';
    found.push_back(rel + "\\");
  }
  if (found.empty()) return fail_with_error(ERROR_NO_MORE_FILES);
  if (mount_points) *mount_points = found;
  return true;
}

uint32_t query_dos_device_names(char16_t* buffer, uint32_t size) {
  std::vector<std::string> names, volumes;
  static constexpr std::string_view prefix = "\\Device\\";
  const auto table = volume_table_names();
  for (size_t i = 0; i < table.size(); ++i) {
    const bool drive = table[i].size() == 3 && table[i][1] == ':';
    const std::string name = name_of_root(table[i]);
    if (drive) names.push_back(name);
    const std::string device = device_of(name, i + 1);
    if (device.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string short_name = device.substr(prefix.size());
    if (short_name.compare(0, 14, "HarddiskVolume") == 0 &&
        std::find(volumes.begin(), volumes.end(), short_name) == volumes.end())
      volumes.push_back(short_name);
  }
  names.insert(names.end(), volumes.begin(), volumes.end());
  for (uint64_t n : disk_image_numbers()) names.push_back("PhysicalDrive" + std::to_string(n));
  std::u16string list;
  for (const auto& n : names) {
    list += utf8_to_utf16(n);
    list += u'\0';
  }
  list += u'\0';
  if (!buffer || size < list.size()) {
    set_last_error(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(list.begin(), list.end(), buffer);
  return uint32_t(list.size());
}

}  // namespace plat
