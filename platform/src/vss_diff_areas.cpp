#include "platform/vss.h"
#include "platform/tree_copy.h"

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

#include "vss_files.h"

namespace plat::vss {

using namespace detail;

namespace {

std::vector<storage_association_s> load_storage() { return parse_storage(read_whole(vss_path("storage.cfg"))); }

bool store_storage(const std::vector<storage_association_s>& list) {
  return write_file_atomic(vss_path("storage.cfg"), format_storage(list), 0600);
}

// Whether two volume roots are one volume: the same directory in the drive table.
bool same_volume(const std::string& a, const std::string& b) {
  if (lower(a) == lower(b)) return true;
  const std::string da = volume_dir(a), db = volume_dir(b);
  return !da.empty() && da == db;
}

std::vector<storage_association_s>::iterator association_of(std::vector<storage_association_s>& list,
                                                            const std::string& root) {
  return std::find_if(list.begin(), list.end(),
                      [&](const storage_association_s& a) { return same_volume(a.volume, root); });
}

}  // namespace

std::vector<storage_association_s> parse_storage(std::string_view text, std::string* why) {
  std::vector<storage_association_s> out;
  const auto lines = lines_of(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string kind;
    const auto f = fields_of(lines[i], &kind);
    if (kind != "storage") {
      note(why, i, "unknown line");
      continue;
    }
    storage_association_s a;
    // Cleaned as they are written, so what is read once reads back the same.
    a.volume = clean(root_of(field(f, "volume")));
    a.diff_volume = clean(root_of(field(f, "diff")));
    auto size = [&](const char* key, uint64_t* v) { return !f.count(key) || parse_u64(field(f, key), v); };
    if (a.volume.empty() || a.diff_volume.empty() || !size("max", &a.max_space) ||
        !size("allocated", &a.allocated_space) || !size("used", &a.used_space)) {
      note(why, i, "bad association");
      continue;
    }
    if (std::any_of(out.begin(), out.end(),
                    [&](const storage_association_s& o) { return lower(o.volume) == lower(a.volume); })) {
      note(why, i, "association twice");
      continue;
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::string format_storage(const std::vector<storage_association_s>& list) {
  std::string out;
  for (const auto& a : list)
    out += "storage\tvolume=" + clean(a.volume) + "\tdiff=" + clean(a.diff_volume) +
           "\tmax=" + std::to_string(a.max_space) + "\tallocated=" + std::to_string(a.allocated_space) +
           "\tused=" + std::to_string(a.used_space) + "\n";
  return out;
}

HRESULT AddDiffArea(std::string_view volume, std::string_view diff_volume, uint64_t max_space) {
  HRESULT hr;
  if (scripted("AddDiffArea", &hr, std::string(volume) + " " + std::string(diff_volume))) return hr;
  const std::string root = root_of(volume), diff = root_of(diff_volume);
  if (root.empty() || diff.empty()) return VSS_E_INVALIDARG;
  const std::string dir = volume_dir(root);
  if (dir.empty() || volume_dir(diff).empty() || !make_dirs(dir)) return VSS_E_OBJECT_NOT_FOUND;
  state_lock_c lock;
  auto list = load_storage();
  if (association_of(list, root) != list.end()) return VSS_E_OBJECT_ALREADY_EXISTS;
  if (support_of(root, dir) != 2 || volume_read_only(diff)) return VSS_E_VOLUME_NOT_SUPPORTED;
  list.push_back({root, diff, max_space, 0, 0});
  return store_storage(list) ? VSS_OK : VSS_E_UNEXPECTED_PROVIDER_ERROR;
}

HRESULT ChangeDiffAreaMaximumSize(std::string_view volume, std::string_view diff_volume, uint64_t max_space) {
  HRESULT hr;
  if (scripted("ChangeDiffAreaMaximumSize", &hr, std::string(volume) + " " + std::string(diff_volume))) return hr;
  const std::string root = root_of(volume), diff = root_of(diff_volume);
  if (root.empty() || diff.empty()) return VSS_E_INVALIDARG;
  state_lock_c lock;
  auto list = load_storage();
  const auto it = association_of(list, root);
  if (it == list.end() || !same_volume(it->diff_volume, diff)) return VSS_E_OBJECT_NOT_FOUND;
  it->max_space = max_space;
  return store_storage(list) ? VSS_OK : VSS_E_UNEXPECTED_PROVIDER_ERROR;
}

HRESULT QueryDiffAreas(std::vector<storage_association_s>* out) {
  HRESULT hr;
  if (scripted("QueryDiffAreas", &hr)) return hr;
  if (!out) return VSS_E_INVALIDARG;
  state_lock_c lock;
  *out = load_storage();
  return VSS_OK;
}

HRESULT DeleteDiffArea(std::string_view volume) {
  HRESULT hr;
  if (scripted("DeleteDiffArea", &hr, std::string(volume))) return hr;
  const std::string root = root_of(volume);
  if (root.empty()) return VSS_E_INVALIDARG;
  state_lock_c lock;
  auto list = load_storage();
  const auto it = association_of(list, root);
  if (it == list.end()) return VSS_E_OBJECT_NOT_FOUND;
  for (const auto& c : load_copies().copies)
    if (same_volume(c.volume, root)) return VSS_E_VOLUME_IN_USE;
  list.erase(it);
  return store_storage(list) ? VSS_OK : VSS_E_UNEXPECTED_PROVIDER_ERROR;
}

}  // namespace plat::vss
