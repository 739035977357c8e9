/*
 * Finds out whether another name of the same hard-linked file has already been synchronised, so
 * that a record can point to that name as its partner. Groups of this host's files come from
 * device and inode, those of the peer's files from received information files that are queued here
 * and read root by root. Callers ask check_hlink_synced_list first and then record the name with
 * update_hlink_synced_list, so the first name of a group finds nothing and later ones find it. The
 * two sides number their groups independently, which is why their lists and locks are separate.
 */
#include "sync/hard_link_sync.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/fs.h"
#include "platform/volumes.h"
#include "sync/file_sync_host.h"
#include "sync/snapshot_file.h"
#include "sync/sync_job.h"
#include "sync/sync_manager.h"
#include "tlog/zktr.h"
#include "transport/z_file.h"
#include "utl/file.h"
#include "utl/fs_serial_data.h"
#include "utl/hlink.h"
#include "utl/serial_data.h"
#include "utl/utl_n.h"

namespace {

// A name that starts with ':' is attached without a separator, as it belongs to the root itself.
// Otherwise exactly one separator is added where the root lacks it: "E:/" and "E:/data" with "a"
// give "E:/a" and "E:/data/a".
std::string join_root(const std::string& root, const std::string& name) {
  if (name.empty()) return root;
  if (name.front() == ':') return root + name;
  if (!root.empty() && (root.back() == '/' || root.back() == '\\')) return root + name;
  return root + "/" + name;
}

std::string without_trailing_separator(std::string path) {
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

}  // namespace

hlink_sync_manager_c::hlink_sync_manager_c(sync_manager_c* driver, file_sync_host_i* host, bool local_side)
    : _driver(driver), _host(host), _local_side(local_side) {}

// The host pointer is used here to release files that were never processed, so the host must
// outlive this object.
hlink_sync_manager_c::~hlink_sync_manager_c() {
  {
    std::lock_guard<std::mutex> own(_own_synced_lock);
    _own_synced.clear();
  }
  {
    std::lock_guard<std::mutex> peer(_peer_synced_lock);
    _peer_synced.clear();
  }
  std::lock_guard<std::mutex> files(_files_lock);
  for (z_spool_file_c* f : _files) _host->release_file(f, false);
  _files.clear();
}

// From here on the queue is responsible for the file: it is released once processed, when found to
// have no directory value, or by the destructor.
void hlink_sync_manager_c::add_peer_hlink_file(z_spool_file_c* file) {
  if (!file) return;
  std::lock_guard<std::mutex> hold(_files_lock);
  _files.push_back(file);
}

size_t hlink_sync_manager_c::waiting_files() {
  std::lock_guard<std::mutex> hold(_files_lock);
  return _files.size();
}

size_t hlink_sync_manager_c::peer_link_count() {
  std::lock_guard<std::mutex> hold(_peer_lock);
  return _peer_links.size();
}

// Reads at most one waiting file per call, the first whose "Directory" value equals root. Files
// for other roots stay queued for their own call. The files lock is held throughout, and the peer
// lock is taken inside it; code that needs both must keep that order.
void hlink_sync_manager_c::process_peer_hlink_file(uint64_t root) {
  ZKTR_ENTRY("hlink_sync_manager_c::process_peer_hlink_file");
  std::lock_guard<std::mutex> hold(_files_lock);
  for (auto it = _files.begin(); it != _files.end();) {
    z_spool_file_c* f = *it;
    uint64_t dir = 0;
    if (!_host->file_value(f, "Directory", &dir)) {
      it = _files.erase(it);
      _host->release_file(f, false);
      continue;
    }
    if (dir != root) {
      ++it;
      continue;
    }
    // The iterator is invalid after this, which is harmless only because the loop ends with the
    // break below.
    _files.erase(it);
    const std::vector<std::string> roots = _host->root_dirs(_driver->host_index());
    // A root index beyond the configured roots has no path to join names to, so the file is used
    // up without being read.
    if (root < roots.size()) {
      hlink_info_c info;
      info.set_file_name(_host->file_path(f).c_str());
      if (info.open_file(0)) {
        file_serial_data_c in;
        in.set_file_obj(info.file());
        // The records run to the end of the file (no end mark): an empty file
        // is an empty list, and only a record cut short is an error.
        const int64_t size = info.file()->size();
        // A negative size also keeps the loop below from running, since no position is less than
        // it.
        if (size < 0) ZKTR_PRINT(TR_ERROR, "Unable to size hard link information file %s\n", info.file_name());
        std::lock_guard<std::mutex> peer(_peer_lock);
        while (info.file()->tell() < size) {
          hlink_file_c record;
          const int64_t start = info.file()->tell();
          if (!record.read(in)) {
            if (!in.is_bad()) break;  // an end mark
            ZKTR_PRINT(TR_ERROR, "Hard link information file %s is cut short inside the record at byte %lld of %lld\n",
                       info.file_name(), static_cast<long long>(start), static_cast<long long>(size));
            break;
          }
          const std::string rel = record.path().c_str();
          // A peer's name is checked like every other name it sends.
          if (!sync_is_safe_relative_name(rel) || rel.empty()) {
            ZKTR_PRINT(TR_ERROR, "Hard link name refused: %s\n", rel.c_str());
            continue;
          }
          // Keyed by the full path, because _group_of looks names up in that form: root "E:/data"
          // with "a/x.txt" and group 7 stores "E:/data/a/x.txt" -> 7. A repeated name takes the
          // group of its last record.
          _peer_links[join_root(roots[root], rel)] = record.group_id();
        }
      }
      info.clear_all();
    }
    _host->release_file(f, false);
    break;
  }
}

void hlink_sync_manager_c::send_local_hlink_info(sync_manager_c* driver, uint64_t root, bool keep,
                                                 uint64_t recipient) {
  ZKTR_ENTRY("hlink_sync_manager_c::send_local_hlink_info");
  // Kept for sending, the file leaves the builder (which would release it again).
  z_spool_file_c* info = driver->get_local_hlink_info(static_cast<uint32_t>(root), keep);
  if (!info) return;
  z_file_c file(zft_hardlink_info, _host->file_path(info).c_str(), 'R', recipient);
  file.data()->add_generic_value("Directory", static_cast<unsigned long long>(root));
  driver->send_file(file);
  // Released only after sending, and only when the builder gave the file up; without keep it is
  // still the builder's to release.
  if (keep) _host->release_file(info, true);
}

bool hlink_sync_manager_c::_build_full_path_name(uint64_t root, const repl_file_c* record, std::string* out) {
  if (!record || !out) return false;
  const std::vector<std::string> roots = _host->root_dirs(_driver->host_index());
  if (root >= roots.size()) return false;
  *out = join_root(roots[root], record->name.c_str());
  return true;
}

// Returns 0 for a name without a group, which callers treat as not hard linked.
uint64_t hlink_sync_manager_c::_group_of(const std::string& full_path, bool own) {
  if (!own) {
    std::lock_guard<std::mutex> hold(_peer_lock);
    auto it = _peer_links.find(full_path);
    return it == _peer_links.end() ? 0 : it->second;
  }
  // This host's links are found through the file itself.
  std::string host_path;
  if (!plat::map_engine_path(full_path, &host_path, false)) return 0;
  struct stat st{};
  // A symbolic link is not followed, and a file with a single name has no partner to look for, so
  // both give no group.
  if (plat::fs().fstatat(AT_FDCWD, host_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_nlink < 2 ||
      !S_ISREG(st.st_mode))
    return 0;
  std::lock_guard<std::mutex> hold(_own_lock);
  // Inode numbers repeat between devices, so the device is part of the key. Two names of inode 50
  // on device 8 share one group; inode 50 on device 9 gets another.
  const auto key = std::make_pair(uint64_t(st.st_dev), uint64_t(st.st_ino));
  auto it = _own_groups.find(key);
  if (it != _own_groups.end()) return it->second;
  // Counting from 1 keeps 0 free for "no group". The number is unique only as long as entries are
  // not removed from the map.
  const uint64_t group = _own_groups.size() + 1;
  _own_groups.emplace(key, group);
  return group;
}

// Returns true if a name of the record's group is already in the list for that side. The partner
// name and its root index are filled in only when a root containing that name is found, so true
// alone does not promise they were set.
bool hlink_sync_manager_c::check_hlink_synced_list(uint64_t root, repl_file_c* record, bool side) {
  ZKTR_ENTRY("hlink_sync_manager_c::check_hlink_synced_list");
  if (!record || !(record->mode.mode() & file_mode_c::s_hlink)) return false;
  std::string path;
  if (!_build_full_path_name(root, record, &path) || path.empty()) return false;
  const bool own = side == _local_side;
  const uint64_t group = _group_of(path, own);
  if (!group) return false;
  std::string link;
  {
    std::mutex& lock = own ? _own_synced_lock : _peer_synced_lock;
    std::map<uint64_t, std::string>& list = own ? _own_synced : _peer_synced;
    std::lock_guard<std::mutex> hold(lock);
    auto it = list.find(group);
    if (it == list.end()) return false;
    // Copied so that the list's lock is released before the configuration is asked for the roots.
    link = it->second;
  }
  const std::vector<std::string> roots = _host->root_dirs(_driver->host_index());
  const uint64_t count = std::min<uint64_t>(_driver->master_root_dirs(), roots.size());
  if (count < _driver->master_root_dirs())
    ZKTR_PRINT(TR_ERROR, "Unable to retrieve root dir path from configuration: root index %d, host index %d.\n",
               int(count), int(_driver->host_index()));
  // The longest matching root wins, as roots may be nested: for "E:/data/sub/a.txt", root 0
  // "E:/data" matches with 7 characters and root 1 "E:/data/sub" with 11, giving index 1 and
  // partner "a.txt".
  size_t best_len = 0;
  int64_t best = -1;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string r = without_trailing_separator(roots[i]);
    if (r.empty() || r.size() >= link.size() || r.size() <= best_len) continue;
    if (utl_n::utf8_prefix_strnicmp(r.c_str(), link.c_str()) != 0) continue;
    // The prefix must end at a separator, or "E:/data" would claim "E:/database/x".
    if (link[r.size()] != '/' && link[r.size()] != '\\') continue;
    best_len = r.size();
    best = int64_t(i);
  }
  if (best >= 0) {
    size_t cut = best_len;
    while (cut < link.size() && (link[cut] == '/' || link[cut] == '\\')) ++cut;
    record->hlink_root_index = uint64_t(best);
    record->hlink_partner = link.substr(cut);
  }
  return true;
}

bool hlink_sync_manager_c::update_hlink_synced_list(uint64_t root, repl_file_c* record, bool side) {
  if (!record || !(record->mode.mode() & file_mode_c::s_hlink)) return false;
  std::string path;
  if (!_build_full_path_name(root, record, &path)) return false;
  if (path.empty()) return true;
  const bool own = side == _local_side;
  const uint64_t group = _group_of(path, own);
  if (!group) return false;
  std::mutex& lock = own ? _own_synced_lock : _peer_synced_lock;
  std::map<uint64_t, std::string>& list = own ? _own_synced : _peer_synced;
  std::lock_guard<std::mutex> hold(lock);
  // An existing entry is kept, so the first name recorded stays the partner of all later names in
  // its group.
  list.emplace(group, path);
  return true;
}
