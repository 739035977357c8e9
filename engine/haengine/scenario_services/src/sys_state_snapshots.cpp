/*
 * Keeps a scenario's system state files on disk as numbered generations, named like 12_stamp.3.11,
 * where 12 is the scenario, 3 the version and a higher version an older copy. No index is stored:
 * apart from the settings read in the constructor, the directory itself is the state, so an
 * operation lists the spool, sorts by version and then deletes, renames or moves. For a new file
 * the space check comes first, then insert_new_into_version_list, which trims old copies and
 * shifts the rest up by one. When settings change, merge_prior_system_state removes, moves or
 * leaves the files of the former spool.
 */
#include "scenario_services/sys_state_snapshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mtk/mix.h"
#include "haengine_notifier/notifier.h"
#include "platform/fs.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_file.h"
#include "utl/file_manipulation.h"
#include "utl/message.h"
#include "utl/path.h"
#include "utl/utl_n.h"

namespace {

// The spool threshold is held in MiB and the free-space threshold in bytes, so they are scaled
// differently where they are compared: 4096 is shifted left by 20 to 4 GiB, while 1073741824 is
// already 1 GiB. These defaults apply when a lookup fails; a configured 0 stays 0 and switches
// that limit off.
constexpr uint32_t default_retention_count = 8;
constexpr uint64_t default_spool_thresh_mb = 4096;
constexpr uint64_t default_free_thresh = 1073741824;
constexpr size_t max_spool_dir = 4095;

std::string host_path(const std::string& engine_path) {
  std::string host;
  return plat::map_engine_path(engine_path, &host) ? host : std::string();
}

// Size of a file (not followed if a link); 0 when it cannot be read.
uint64_t file_size(const std::string& engine_path) {
  struct stat st {};
  const std::string host = host_path(engine_path);
  return !host.empty() && ::lstat(host.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

bool remove_file(const std::string& engine_path) {
  const std::string host = host_path(engine_path);
  return !host.empty() && ::unlink(host.c_str()) == 0;
}

// A copy of the file at `from` under `to` (a host path), on disk with its
// mode and times before it takes its name; nothing of it left on failure.
bool copy_durable(const std::string& from, const std::string& to) {
  plat::fs_c& f = plat::fs();
  const int in = f.open(from.c_str(), O_RDONLY | O_NOFOLLOW, 0);
  if (in < 0) return false;
  struct stat st {};
  const std::string part = to + ".part";
  int out = -1;
  bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode);
  // A .part file left by an earlier interrupted copy would make O_EXCL fail, so it is unlinked
  // first. O_EXCL then guarantees that the file written to is one created here.
  if (ok) {
    ::unlink(part.c_str());
    out = f.open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    ok = out >= 0;
  }
  std::vector<unsigned char> buffer(1 << 20);
  for (off_t at = 0; ok && at < st.st_size;) {
    const size_t n = static_cast<size_t>(std::min<off_t>(st.st_size - at, off_t(buffer.size())));
    ok = plat::read_all_at(f, in, buffer.data(), n, at) && plat::write_all_at(f, out, buffer.data(), n, at);
    at += off_t(n);
  }
  // Mode and times are set after the last write, because writing would change the modification
  // time again, and before the sync that precedes the rename. The file was created 0600 and gets
  // its real permission bits only here.
  if (ok) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ok = ::fchmod(out, st.st_mode & 07777) == 0 && ::futimens(out, times) == 0 && f.sync(out, false) == 0;
  }
  if (out >= 0 && ::close(out) != 0) ok = false;
  ::close(in);
  if (ok) ok = f.rename_durable(AT_FDCWD, part.c_str(), AT_FDCWD, to.c_str()) == 0;
  if (!ok && out >= 0) ::unlink(part.c_str());
  return ok;
}

// A move that crosses volumes becomes a copy, made durable before the
// original goes.
bool rename_file(const std::string& from, const std::string& to) {
  const std::string a = host_path(from), b = host_path(to);
  if (a.empty() || b.empty()) return false;
  plat::fs_c& f = plat::fs();
  if (f.rename_durable(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str()) == 0) return true;
  // errno must be read before another call can change it. Only EXDEV, a rename across file
  // systems, leads to the copy; other errors are a plain failure with the source left in place.
  if (errno != EXDEV || !copy_durable(a, b)) return false;
  // The copy stays where it is durable; the caller reports the original left behind.
  return ::unlink(a.c_str()) == 0 && plat::sync_parent_dir(f, a);
}

// The path without its last two dot parts: "<dir>/12_stamp" of "<dir>/12_stamp.3.11".
std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  size_t cut = path.rfind('.');
  if (cut == std::string::npos || cut < name_at) return path;
  // When the last dot is the first character of the name, nothing before it is left to search, and
  // cut - 1 would step onto the slash or wrap below zero. A name with a single dot loses just that
  // part: 12_stamp.11 gives 12_stamp.
  const size_t second = cut == name_at ? std::string::npos : path.rfind('.', cut - 1);
  if (second == std::string::npos || second < name_at) return path.substr(0, cut);
  return path.substr(0, second);
}

std::string versioned(const std::string& base, int64_t version, int32_t kind) {
  char tail[64];
  snprintf(tail, sizeof tail, ".%llu.%s", static_cast<unsigned long long>(version), z_file_c::file_extension(kind));
  return base + tail;
}

bool same_dir(const std::string& a, const std::string& b) {
  char na[path_n::max_path], nb[path_n::max_path];
  path_n::standard_dir_path(a.c_str(), na, sizeof na, true);
  path_n::standard_dir_path(b.c_str(), nb, sizeof nb, true);
  path_n::_normalize_path(na, sizeof na);
  path_n::_normalize_path(nb, sizeof nb);
  return strcasecmp(na, nb) == 0;
}

uint64_t mb(uint64_t bytes) { return bytes >> 20; }

unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }

}  // namespace

// Without a configuration the members keep the values of their declarations, and the thresholds,
// count and directory are read only if snapshots are retained for this host. Code that uses them
// must therefore test _retain_snapshot first.
system_state_snapshots_c::system_state_snapshots_c(uint32_t scenario_id, scenario_conf_c* conf, uint64_t host_index)
    : _scenario_id(scenario_id), _conf(conf), _host_index(host_index) {
  ZKTR_ENTRY("system_state_snapshots_c::system_state_snapshots_c");
  if (conf) {
    vkf_value_c v;
    auto host_value = [&](uint32_t row) -> vkf_value_c& { return conf->get_host_data(row, host_index, v); };
    _protect_sys_state = conf->scenario_flag(scenario_row::system_state_protection);
    _delete_snapshot = conf->scenario_flag(scenario_row::delete_snapshots_scenario);
    _retain_snapshot = conf->host_flag(host_row::retain_system_state, host_index);
    _delete_repl_snapshot = conf->host_flag(host_row::delete_snapshots_replica, host_index);
    if (_retain_snapshot) {
      host_value(host_row::retention_count);
      _retention_count = v.lookup_failed() ? default_retention_count : v.as_uint();
      host_value(host_row::sys_state_spool_space_threshold);
      _sys_state_spool_thresh = v.lookup_failed() ? default_spool_thresh_mb : v.as_uint64();
      host_value(host_row::sys_state_free_space_threshold);
      _sys_state_free_thresh = v.lookup_failed() ? default_free_thresh : v.as_uint64();
      host_value(host_row::move_snapshots_to_new_directory);
      _move_repl_snapshot_t = v.lookup_failed() || v.as_bool();
      _sys_state_spool_dir = conf->host_text(host_row::sys_state_spool_directory, host_index);
      if (_sys_state_spool_dir.empty()) {
        const char* exe = mix_n::get_exe_dir();
        char dir[path_n::max_path];
        snprintf(dir, sizeof dir, "%s/system_state", exe ? exe : "");
        _sys_state_spool_dir = dir;
      }
      if (_sys_state_spool_dir.size() > max_spool_dir) _sys_state_spool_dir.resize(max_spool_dir);
    }
  }
  _trace_settings("");
}

void system_state_snapshots_c::_trace_settings(const char* prefix) const {
  ZKTR_ENTRY("system_state_snapshots_c::_trace_settings");
  ZKTR_PRINT(TR_LOG, "%s_protect_sys_state: %d\n", prefix, int(_protect_sys_state));
  ZKTR_PRINT(TR_LOG, "%s_retention_count: %u\n", prefix, _retention_count);
  ZKTR_PRINT(TR_LOG, "%s_delete_snapshot: %d\n", prefix, int(_delete_snapshot));
  ZKTR_PRINT(TR_LOG, "%s_retain_snapshot: %d\n", prefix, int(_retain_snapshot));
  ZKTR_PRINT(TR_LOG, "%s_sys_state_spool_dir: %s\n", prefix, _sys_state_spool_dir.c_str());
  ZKTR_PRINT(TR_LOG, "%s_sys_state_spool_thresh: %llu\n", prefix,
             static_cast<unsigned long long>(_sys_state_spool_thresh));
  ZKTR_PRINT(TR_LOG, "%s_sys_state_free_thresh: %llu\n", prefix,
             static_cast<unsigned long long>(_sys_state_free_thresh));
  ZKTR_PRINT(TR_LOG, "%s_delete_repl_snapshot: %d\n", prefix, int(_delete_repl_snapshot));
  ZKTR_PRINT(TR_LOG, "%s_move_repl_snapshot_t: %d\n", prefix, int(_move_repl_snapshot_t));
}

void system_state_snapshots_c::_notify(const message_c& message) const {
  notifier_c::_inst().notify(static_cast<int32_t>(_scenario_id), _host_index, message);
}

// Starting the product with the 64-bit cluster count keeps it in 64 bits: 1000 clusters of 8
// sectors of 512 bytes give 4096000. The result 0 also stands for unknown, so a volume that cannot
// be measured is treated as a full one.
uint64_t system_state_snapshots_c::_free_bytes(const std::string& dir) {
  std::string root;
  uint32_t spc = 0, bps = 0;
  uint64_t free_clusters = 0;
  // A drive of the host's table answers with its stated free space, if any.
  if (plat::get_volume_path_name(dir, &root) &&
      plat::get_disk_free_space(root, &spc, &bps, &free_clusters, nullptr))
    return free_clusters * spc * bps;
  uint64_t free_bytes = 0;
  const std::string host = host_path(dir);
  if (host.empty() || !utl_n::get_disk_free_space(host.c_str(), &free_bytes, nullptr)) return 0;
  return free_bytes;
}

// Gives -1 when there is no text between the last two dots: 12_stamp.3.11 has version 3, while
// 12_stamp.11 and 12_stamp..11 have none. Only the file name is searched, so dots in directory
// names have no effect.
int system_state_snapshots_c::_get_file_version(const char* name) {
  if (!name) return -1;
  const char* slash = strrchr(name, '/');
  if (slash) name = slash + 1;
  const char* last = strrchr(name, '.');
  if (!last) return -1;
  // The version is the part between the last two dots.
  const char* dot = nullptr;
  for (const char* p = name; p < last; ++p)
    if (*p == '.') dot = p;
  if (!dot || dot + 1 >= last) return -1;
  int64_t v = 0;
  // Clamping to INT_MAX after every digit keeps the next v * 10 within int64_t, however long the
  // digits run, and lets the final cast to int keep its value.
  for (const char* p = dot + 1; p < last && *p >= '0' && *p <= '9'; ++p) v = std::min<int64_t>(v * 10 + (*p - '0'), INT_MAX);
  return static_cast<int>(v);
}

// Ascending order puts the newest copy first, descending the oldest. Besides sorting, this drops
// paths without a version, so later code may rely on a listed name having both dots. The stable
// sort leaves equal versions in the order they came.
void system_state_snapshots_c::_sort_by_version(std::vector<std::string>& list, bool ascending) {
  std::vector<std::pair<int, std::string>> keyed;
  for (std::string& p : list) {
    const int v = _get_file_version(p.c_str());
    if (v >= 0) keyed.emplace_back(v, std::move(p));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [ascending](const auto& a, const auto& b) {
    return ascending ? a.first < b.first : a.first > b.first;
  });
  list.clear();
  for (auto& k : keyed) list.push_back(std::move(k.second));
}

// Appends the scenario's files of one kind to list, newest first; list is not cleared, while the
// totals cover this call alone and are zeroed before anything can fail. False means the directory
// could not be opened, which leaves list unchanged and both totals 0.
bool system_state_snapshots_c::_get_spool_info(uint32_t scenario_id, const std::string& dir,
                                               std::vector<std::string>& list, uint64_t* total_size,
                                               uint64_t* count, int32_t kind) {
  ZKTR_ENTRY("system_state_snapshots_c::_get_spool_info");
  if (total_size) *total_size = 0;
  if (count) *count = 0;
  char pattern[64];
  snprintf(pattern, sizeof pattern, "%u_*.*.%s", scenario_id, z_file_c::file_extension(kind));
  const std::string host = dir.empty() ? std::string() : host_path(dir);
  // The descriptor passes to the DIR when fdopendir succeeds, and closedir then closes both; it is
  // closed by hand only when fdopendir fails. Until closedir, fd also serves fstatat, which looks
  // names up in the very directory being read.
  const int fd = host.empty() ? -1 : ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    if (fd >= 0) ::close(fd);
    ZKTR_PRINT(TR_ERROR, "Failed to enumerate old system state files %s\n", dir.c_str());
    return false;
  }
  std::vector<std::string> found;
  std::vector<uint64_t> sizes;
  while (dirent* e = ::readdir(d)) {
    if (fnmatch(pattern, e->d_name, FNM_CASEFOLD) != 0) continue;
    // Regular files of the directory itself: a link or a subdirectory is none of ours.
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back(dir + "/" + e->d_name);
  }
  ::closedir(d);
  _sort_by_version(found, true);
  for (const std::string& p : found) {
    if (total_size) *total_size += file_size(p);
    list.push_back(p);
  }
  if (count) *count = found.size();
  return true;
}

bool system_state_snapshots_c::_create_spool_dir() {
  ZKTR_ENTRY("system_state_snapshots_c::_create_spool_dir");
  if (!_retain_snapshot) return true;
  if (!_sys_state_spool_dir.empty() && file_manipulation_n::create_directory(_sys_state_spool_dir.c_str(), false, true))
    return true;
  ZKTR_PRINT(TR_ERROR, "Unable to create directory %s \n", _sys_state_spool_dir.c_str());
  _notify(message_c("ER00131") << _sys_state_spool_dir.c_str());
  return false;
}

// Removes files whose name is a finished name followed by a dot, any text and
// partial_snapshot_suffix, for both file kinds. The name is the only sign looked at, so a file
// still being written under such a name would go too. The result counts files really deleted; a
// directory that cannot be opened gives 0.
int system_state_snapshots_c::_remove_partial_files() {
  ZKTR_ENTRY("system_state_snapshots_c::_remove_partial_files");
  if (!_retain_snapshot || _sys_state_spool_dir.empty()) return 0;
  const std::string host = host_path(_sys_state_spool_dir);
  const int fd = host.empty() ? -1 : ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  char patterns[2][64];
  int n = 0;
  for (int32_t kind : {zft_system_state, zft_dr_info})
    snprintf(patterns[n++], sizeof patterns[0], "%u_*.*.%s.*%s", _scenario_id, z_file_c::file_extension(kind),
             partial_snapshot_suffix);
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    if (fnmatch(patterns[0], e->d_name, 0) != 0 && fnmatch(patterns[1], e->d_name, 0) != 0) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(fd, e->d_name, 0) == 0) {
      ++removed;
      ZKTR_PRINT(TR_LOG, "Removed partly received system state file %s/%s\n", _sys_state_spool_dir.c_str(),
                 e->d_name);
    } else {
      ZKTR_PRINT(TR_ERROR, "Unable to remove partly received system state file %s/%s\n",
                 _sys_state_spool_dir.c_str(), e->d_name);
    }
  }
  ::closedir(d);
  return removed;
}

bool system_state_snapshots_c::can_allocate_space_for_new_snapshot(int64_t length, int32_t kind) {
  ZKTR_ENTRY("system_state_snapshots_c::can_allocate_space_for_new_snapshot");
  return _try_check_disk_condition(length > 0 ? uint64_t(length) : 0, kind);
}

// Tells whether a file of this length could be stored if every older copy of the same kind were
// deleted, but deletes nothing itself. It may create the spool directory as a side effect.
bool system_state_snapshots_c::_try_check_disk_condition(uint64_t length, int32_t kind) {
  ZKTR_ENTRY("system_state_snapshots_c::_try_check_disk_condition");
  if (!_retain_snapshot) return true;
  if (!_create_spool_dir()) return false;
  std::vector<std::string> list;
  uint64_t total = 0;
  _get_spool_info(_scenario_id, _sys_state_spool_dir, list, &total, nullptr, kind);
  const uint64_t free_bytes = _free_bytes(_sys_state_spool_dir);
  // Old copies count as room because _check_disk_condition can delete them. With 3 GiB of copies,
  // 1 GiB free, a new file of 3.5 GiB and a 1 GiB threshold, room is 4 GiB: enough for the file,
  // yet short of the 4.5 GiB needed, so WR00593 reports 512 MB left over.
  const uint64_t room = total + free_bytes;
  if (room < length) {
    ZKTR_PRINT(TR_ERROR, "Disk overloading\n");
    return false;
  }
  if (_sys_state_free_thresh && length && room < length + _sys_state_free_thresh) {
    _notify(message_c("WR00593") << ul(mb(room - length)) << _sys_state_spool_dir.c_str()
                                 << ul(mb(_sys_state_free_thresh)));
    return false;
  }
  if (_sys_state_spool_thresh && length > (_sys_state_spool_thresh << 20)) {
    _notify(message_c("WR00594") << ul(_sys_state_spool_thresh));
    return false;
  }
  return true;
}

// Makes place for one incoming file: disk limits first, then the count, then the shift that
// vacates version 0. The list is read again before the shift so that it holds only files that
// survived the trimming. The result is true on every path; a refusal for lack of space comes from
// can_allocate_space_for_new_snapshot.
bool system_state_snapshots_c::insert_new_into_version_list(int64_t length, int32_t kind) {
  ZKTR_ENTRY("system_state_snapshots_c::insert_new_into_version_list");
  if (!_retain_snapshot) return true;
  const uint64_t size = length > 0 ? uint64_t(length) : 0;
  if (_sys_state_spool_thresh || _sys_state_free_thresh) _apply_disk_condition(size, kind);
  _apply_count_condition(kind, true);
  std::vector<std::string> list;
  _get_spool_info(_scenario_id, _sys_state_spool_dir, list, nullptr, nullptr, kind);
  _sort_by_version(list, false);
  _inc_file_version(list);
  return true;
}

// When the new file could not fit even with every old copy gone, _try_check_disk_condition says no
// and the old copies are kept, rather than lost for a file that cannot be stored.
bool system_state_snapshots_c::_apply_disk_condition(uint64_t length, int32_t kind) {
  std::vector<std::string> list;
  _get_spool_info(_scenario_id, _sys_state_spool_dir, list, nullptr, nullptr, kind);
  _sort_by_version(list, false);
  if (_try_check_disk_condition(length, kind)) _check_disk_condition(list, length, kind);
  return true;
}

// Deletes from the oldest copy on until both limits hold for the new file. With ample free space,
// a 4096 MB spool limit, three copies of 1500 MB and a new file of 1000 MB, the first pass sees
// 5500 MB and deletes one copy; the second sees 4000 MB and stops. A length of 0 or the kind
// zft_dr_info deletes nothing.
void system_state_snapshots_c::_check_disk_condition(const std::vector<std::string>& oldest_first, uint64_t length,
                                                     int32_t kind) {
  ZKTR_ENTRY("system_state_snapshots_c::_check_disk_condition");
  if (!length || kind == zft_dr_info) return;
  uint64_t total = 0;
  for (const std::string& p : oldest_first) total += file_size(p);
  const uint64_t total_at_start = total, free_at_start = _free_bytes(_sys_state_spool_dir);
  const uint64_t spool_limit = _sys_state_spool_thresh << 20;
  uint64_t free_bytes = free_at_start;
  size_t deleted = 0;
  for (const std::string& p : oldest_first) {
    free_bytes = _free_bytes(_sys_state_spool_dir);
    const bool spool_ok = !_sys_state_spool_thresh || length + total <= spool_limit;
    const bool free_ok = !_sys_state_free_thresh || length + _sys_state_free_thresh <= free_bytes;
    if (spool_ok && free_ok) break;
    const uint64_t size = file_size(p);
    if (remove_file(p)) {
      ZKTR_PRINT(TR_LOG, "Deleted old system state file %s\n", p.c_str());
      total -= std::min(total, size);
      ++deleted;
    } else {
      ZKTR_PRINT(TR_ERROR, "Unable to remove old system state file %s\n", p.c_str());
    }
  }
  ZKTR_PRINT(TR_LOG,
             "Delete file according size thresh and free disk size thresh. free_space = %llu, total size = %llu\n",
             static_cast<unsigned long long>(free_bytes), static_cast<unsigned long long>(total));
  if (!deleted) return;
  // The notice names the limit that was broken at the start, hence the saved figures: after the
  // deletions neither comparison need hold any more. If both were broken, the spool limit is the
  // one reported.
  if (_sys_state_spool_thresh && length + total_at_start > spool_limit)
    _notify(message_c("WR00589") << ul(_sys_state_spool_thresh) << ul(deleted));
  else if (_sys_state_free_thresh && free_at_start < length + _sys_state_free_thresh)
    _notify(message_c("WR00590") << ul(mb(_sys_state_free_thresh)) << ul(deleted));
}

// Trims by version, not by the number of files. With a retention count of 8, versions 0 to 6 stay
// before an insert and 7 upward go, so the shift gives 1 to 7 and the new file makes eight;
// otherwise 0 to 7 stay. The result tells whether the spool could be listed, not whether each
// deletion worked.
bool system_state_snapshots_c::_apply_count_condition(int32_t kind, bool before_insert) {
  ZKTR_ENTRY("system_state_snapshots_c::_apply_count_condition");
  std::vector<std::string> list;
  const bool listed = _get_spool_info(_scenario_id, _sys_state_spool_dir, list, nullptr, nullptr, kind);
  _sort_by_version(list, false);
  if (!_retention_count) return listed;
  size_t deleted = 0;
  for (const std::string& p : list) {
    const int64_t v = _get_file_version(p.c_str());
    if (before_insert ? v + 1 < _retention_count : v + 1 <= _retention_count) continue;
    if (remove_file(p)) {
      ZKTR_PRINT(TR_LOG, "Deleted old system state file %s\n", p.c_str());
      ++deleted;
    } else {
      ZKTR_PRINT(TR_ERROR, "Unable to remove old system state file %s\n", p.c_str());
    }
  }
  ZKTR_PRINT(TR_LOG, "Remove snapshot file whose version > %u\n", _retention_count);
  if (deleted) _notify(message_c("IR00588") << ul(deleted) << z_file_c::name_by_file_type(kind));
  return listed;
}

// Needs the oldest first: of .0, .1 and .2 the last becomes .3, then .1 becomes .2 and .0 becomes
// .1, so each new name has just been vacated. From the other end, files sharing a base would be
// renamed onto ones not moved yet. A failed rename is traced and the loop goes on.
void system_state_snapshots_c::_inc_file_version(const std::vector<std::string>& oldest_first) {
  ZKTR_ENTRY("system_state_snapshots_c::_inc_file_version");
  for (const std::string& p : oldest_first) {
    const int64_t v = _get_file_version(p.c_str());
    const char* ext = strrchr(p.c_str(), '.') + 1;
    char tail[64];
    snprintf(tail, sizeof tail, ".%llu.%s", static_cast<unsigned long long>(v + 1), ext);
    const std::string to = base_of(p) + tail;
    if (rename_file(p, to))
      ZKTR_PRINT(TR_LOG, "File renamed [%s]->[%s]\n", p.c_str(), to.c_str());
    else
      ZKTR_PRINT(TR_ERROR, "Failed to rename [%s]->[%s]\n", p.c_str(), to.c_str());
  }
}

// Only warns that more copies are held than the count allows, for instance after the setting was
// lowered; nothing is deleted. False means that retention is off, not that the limit was passed.
bool system_state_snapshots_c::try_check_count_condition(int32_t kind) {
  ZKTR_ENTRY("system_state_snapshots_c::try_check_count_condition");
  if (!_retain_snapshot) return false;
  std::vector<std::string> list;
  uint64_t count = 0;
  _get_spool_info(_scenario_id, _sys_state_spool_dir, list, nullptr, &count, kind);
  if (_retention_count && count > _retention_count) {
    _notify(message_c("WR00591") << ul(count) << z_file_c::name_by_file_type(kind) << _sys_state_spool_dir.c_str()
                                 << ul(_retention_count));
    ZKTR_PRINT(TR_WARNING, "Old system state file number %llu in directory %s is larger than current setting\n",
               static_cast<unsigned long long>(count), _sys_state_spool_dir.c_str());
  }
  return true;
}

// Stops at the first file that cannot be removed and leaves the rest. merge_prior_system_state
// passes the oldest first, so what remains then is the newer end of the history.
bool system_state_snapshots_c::_remove_snapshot_files(const std::vector<std::string>& list, int32_t kind) {
  ZKTR_ENTRY("system_state_snapshots_c::_remove_snapshot_files");
  for (const std::string& p : list) {
    if (!remove_file(p)) {
      ZKTR_PRINT(TR_ERROR, "Failed to remove system state file [%s]\n", p.c_str());
      _notify(message_c("ER00592") << p.c_str());
      return false;
    }
    ZKTR_PRINT(TR_LOG, "File [%s] is removed\n", p.c_str());
  }
  if (!list.empty()) _notify(message_c("IR00591") << ul(list.size()) << z_file_c::name_by_file_type(kind));
  return true;
}

// Takes the newest copies first, so that those left behind when a limit is reached are the oldest.
// On success as on failure, left ends up with the files still in the old place. With a count of 8,
// six files already in the target and five to move, two are moved and three stay in left.
bool system_state_snapshots_c::_move_snapshot_to_new_spool(const std::vector<std::string>& newest_first,
                                                           std::vector<std::string>& left, int32_t kind) {
  ZKTR_ENTRY("system_state_snapshots_c::_move_snapshot_to_new_spool");
  const std::string& target = _sys_state_spool_dir;
  left = newest_first;
  if (!file_manipulation_n::create_directory(target.c_str(), false, true)) {
    ZKTR_PRINT(TR_ERROR, "Unable to create system state snapshot directory %s \n", target.c_str());
    _notify(message_c("ER00131") << target.c_str());
    return false;
  }
  std::vector<std::string> there;
  uint64_t count = 0, total = 0;
  _get_spool_info(_scenario_id, target, there, &total, &count, kind);
  size_t moved = 0;
  for (const std::string& p : newest_first) {
    const uint64_t free_bytes = _free_bytes(target), size = file_size(p);
    if ((_retention_count && count + 1 > _retention_count) ||
        (_sys_state_spool_thresh && total + size > (_sys_state_spool_thresh << 20)) ||
        (_sys_state_free_thresh && free_bytes < size + _sys_state_free_thresh))
      break;
    const size_t slash = p.rfind('/');
    const std::string to = target + p.substr(slash == std::string::npos ? 0 : slash);
    if (!rename_file(p, to)) {
      ZKTR_PRINT(TR_ERROR, "Failed to rename system state file [%s]->[%s]\n", p.c_str(), to.c_str());
      _notify(message_c("ER00590") << p.c_str() << target.c_str() << z_file_c::name_by_file_type(kind));
      left.erase(left.begin(), left.begin() + moved);
      return false;
    }
    ZKTR_PRINT(TR_LOG, "Old system state file [%s] is renamed to [%s]\n", p.c_str(), to.c_str());
    total += size;
    ++count;
    ++moved;
  }
  left.erase(left.begin(), left.begin() + moved);
  if (moved) _notify(message_c("IR00590") << ul(moved) << z_file_c::name_by_file_type(kind) << target.c_str());
  return true;
}

// Called on the new settings, with prior holding the former ones. The tests run in order:
// protection switched off with deletion asked for, retention off, same directory, moving not
// wanted, and last the move. Files are listed from prior's directory but under this object's
// scenario number.
bool system_state_snapshots_c::merge_prior_system_state(system_state_snapshots_c& prior, int32_t kind) {
  ZKTR_ENTRY("system_state_snapshots_c::merge_prior_system_state");
  prior._trace_settings("prior->");
  if (!prior._retain_snapshot) return true;
  std::vector<std::string> list;
  _get_spool_info(_scenario_id, prior._sys_state_spool_dir, list, nullptr, nullptr, kind);
  auto remove_all = [&] {
    std::vector<std::string> oldest_first = list;
    _sort_by_version(oldest_first, false);
    const bool ok = _remove_snapshot_files(oldest_first, kind);
    ZKTR_PRINT(TR_LOG, "Finish removing system state snapshot files under %s\n", prior._sys_state_spool_dir.c_str());
    return ok;
  };
  if (prior._protect_sys_state && !_protect_sys_state && _delete_snapshot) return remove_all();
  if (!_retain_snapshot) return _delete_repl_snapshot ? remove_all() : true;
  const bool differ = !prior._sys_state_spool_dir.empty() && !same_dir(prior._sys_state_spool_dir, _sys_state_spool_dir);
  if (!differ) return true;
  if (!_move_repl_snapshot_t) {
    ZKTR_PRINT(TR_LOG, "Different spool directory found, delete old snapshot files according to user's setting\n");
    return remove_all();
  }
  ZKTR_PRINT(TR_LOG, "Different spool directory found, move old snapshot files to new spool according to user's setting\n");
  _sort_by_version(list, true);
  std::vector<std::string> left;
  const bool moved = _move_snapshot_to_new_spool(list, left, kind);
  ZKTR_PRINT(TR_LOG, "Finished moving old system state file under %s in directory to %s\n", _sys_state_spool_dir.c_str(),
             prior._sys_state_spool_dir.c_str());
  // After a failed move the files in left may be the sole copies, so they are not deleted. After a
  // move that merely reached a limit they are the surplus and go, oldest first.
  if (!moved) return false;
  _sort_by_version(left, false);
  return _remove_snapshot_files(left, kind);
}

// Brings each zft_dr_info file to the version of the system state file with the same base. If the
// state file of 12_stamp now has version 3 and its info file still has 2, the info file is renamed
// to version 3; one without a partner is deleted. It belongs after the state files have got their
// new versions.
void system_state_snapshots_c::_version_dr_info_files() {
  ZKTR_ENTRY("system_state_snapshots_c::_version_dr_info_files");
  if (!_retain_snapshot || !_create_spool_dir()) return;
  std::vector<std::string> states, infos;
  _get_spool_info(_scenario_id, _sys_state_spool_dir, states, nullptr, nullptr, zft_system_state);
  _get_spool_info(_scenario_id, _sys_state_spool_dir, infos, nullptr, nullptr, zft_dr_info);
  _sort_by_version(states, false);
  _sort_by_version(infos, false);
  for (const std::string& info : infos) {
    const std::string base = base_of(info);
    auto twin = std::find_if(states.begin(), states.end(),
                             [&](const std::string& s) { return strcasecmp(base_of(s).c_str(), base.c_str()) == 0; });
    if (twin == states.end()) {
      if (remove_file(info))
        ZKTR_PRINT(TR_LOG, "Deleted DrInfo file without its system state file %s\n", info.c_str());
      else
        ZKTR_PRINT(TR_ERROR, "Unable to remove old system state file %s\n", info.c_str());
      continue;
    }
    const std::string to = versioned(base, _get_file_version(twin->c_str()), zft_dr_info);
    // The new name is built before the erase, which makes twin invalid. Taking the partner out of
    // states lets it match just one info file, so two with the same base do not claim the same
    // name.
    states.erase(twin);
    if (to == info) continue;
    if (rename_file(info, to))
      ZKTR_PRINT(TR_LOG, "File renamed [%s]->[%s]\n", info.c_str(), to.c_str());
    else
      ZKTR_PRINT(TR_ERROR, "Failed to rename [%s]->[%s]\n", info.c_str(), to.c_str());
  }
}
