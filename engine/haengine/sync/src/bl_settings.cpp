/*
 * Reads the block synchronisation settings from the configuration and forces them into sizes that
 * divide one another: cache by block, split by cache. check_once does this a single time per
 * process, after raising the open file limit, and get hands out the shared result. Helper
 * functions build file paths for the synchronisation. block_lanes_c assigns root folders to
 * parallel lanes by volume, so that roots on the same volume share a lane.
 */
#include "sync/bl_settings.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <mutex>

#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/file_handle.h"
#include "utl/file_system_info.h"

namespace {

// A missing key leaves out untouched, which lets callers preset a default.
bool read_u32(const char* key, uint32_t& out) {
  cfg_value_c* v = cfg_find_value(key, nullptr);
  if (!v) return false;
  out = static_cast<uint32_t>(v->as_ulong());
  return true;
}

// Below low becomes low, above high becomes high, then down to a multiple of unit.
uint32_t bound(uint32_t v, uint32_t low, uint32_t high, uint32_t unit) {
  // With low and unit 4096 and a high bound above 10000, a value of 10000 becomes 8192. The
  // callers pass the low bound as unit too, so rounding down cannot fall below it.
  v = std::clamp(v, low, high);
  return v - v % unit;
}

// Below unit becomes unit, else down to a multiple of it.
uint32_t at_least_multiple(uint32_t v, uint32_t unit) { return v < unit ? unit : v - v % unit; }

void trace_reset(const char* key, uint32_t def, uint32_t value) {
  ZKTR_ENTRY("block_settings_s::trace_reset");
  if (value != def) ZKTR_PRINT(TR_WARNING, "BlockSynch: %s is reset from %u to %u\n", key, def, value);
}

// Holds the built-in defaults until check_once replaces them.
block_settings_s g_settings;
std::once_flag g_once;

}  // namespace

// The order matters: the block size must be settled before the whole-file and cache sizes are
// rounded to it, and the cache size before the split size.
block_settings_s block_settings_s::from_config() {
  ZKTR_ENTRY("block_settings_s::from_config");
  block_settings_s s;
  const block_settings_s d;
  uint32_t v = 0;
  if (read_u32("BDLookUpBlockSize", v)) {
    s.block_size = bound(v, min_block, max_block, min_block);
    trace_reset("BDLookUpBlockSize", d.block_size, s.block_size);
  }
  if (read_u32("BDMaxFileSizeToSendWholly", v)) {
    // With a block size of 65536, a configured 200000 becomes 196608, three whole blocks; a value
    // below one block becomes one block.
    s.max_whole_size = at_least_multiple(v, s.block_size);
    trace_reset("BDMaxFileSizeToSendWholly", d.max_whole_size, s.max_whole_size);
  }
  if (read_u32("BDMaxMapWholeFileDifferenceRatio", v)) {
    s.whole_ratio = std::clamp(v, 10u, 100u);
    trace_reset("BDMaxMapWholeFileDifferenceRatio", d.whole_ratio, s.whole_ratio);
  }
  if (read_u32("BDCacheSise", v)) {
    s.cache_size = at_least_multiple(v, s.block_size);
    trace_reset("BDCacheSise", d.cache_size, s.cache_size);
  }
  if (read_u32("BDMaxSplitSizeOfFileSnapshot", v)) {
    s.split_size = at_least_multiple(v, s.cache_size);
    trace_reset("BDMaxSplitSizeOfFileSnapshot", d.split_size, s.split_size);
  }
  // The defaults of C and S are multiples of the default B only: a larger B
  // without the other keys still has to divide them.
  s.cache_size = at_least_multiple(s.cache_size, s.block_size);
  // The split size is rounded after the cache size, since it has to be a multiple of the final
  // one.
  s.split_size = at_least_multiple(s.split_size, s.cache_size);
  s.max_whole_size = at_least_multiple(s.max_whole_size, s.block_size);

  if (cfg_value_c* r = cfg_find_value("BDUseReadOnce", nullptr)) s.read_once = r->as_bool();
  // Preset to the default that the buffer pool uses for the same key. Reading once needs a block
  // to fit into one buffer, so a larger block size switches it off.
  uint32_t buffer = 2097152;
  read_u32("MemManBufferLength", buffer);
  if (s.read_once && s.block_size > buffer) {
    s.read_once = false;
    ZKTR_PRINT(TR_WARNING, "BlockSynch: BDUseReadOnce is reset to False, since lookup_blocksize(%u) is too large\n",
               s.block_size);
  }

  if (read_u32("SparseBDLookUpBlockSize", v)) {
    s.sparse_block_size = bound(v, min_sparse_block, max_sparse_block, min_sparse_block);
    if (s.sparse_block_size != d.sparse_block_size)
      ZKTR_PRINT(TR_WARNING,
                 "BlockSynch: %s block size to use for sparse file has been change from default value %u to %u\n",
                 "SparseBDLookUpBlockSize", d.sparse_block_size, s.sparse_block_size);
  }
  if (read_u32("SparseBDCacheSise", v)) {
    s.sparse_cache_size = at_least_multiple(v, s.sparse_block_size);
    if (s.sparse_cache_size != d.sparse_cache_size)
      ZKTR_PRINT(TR_WARNING, "BlockSynch: %s cache size has been change from default value %u to %u\n",
                 "SparseBDCacheSise", d.sparse_cache_size, s.sparse_cache_size);
  }
  if (read_u32("SparseBDMaxSplitSizeOfFileSnapshot", v)) {
    s.sparse_split_size = at_least_multiple(v, s.sparse_cache_size);
    if (s.sparse_split_size != d.sparse_split_size)
      ZKTR_PRINT(TR_WARNING, "BlockSynch: %s split size has been change from default value %u to %u\n",
                 "SparseBDMaxSplitSizeOfFileSnapshot", d.sparse_split_size, s.sparse_split_size);
  }
  // Repeated for the case where only the sparse block size was configured and the other two still
  // have their defaults.
  s.sparse_cache_size = at_least_multiple(s.sparse_cache_size, s.sparse_block_size);
  s.sparse_split_size = at_least_multiple(s.sparse_split_size, s.sparse_cache_size);

  if (cfg_value_c* p = cfg_find_value("EnableParallelFileSnapshot", nullptr)) s.parallel = p->as_bool();
  read_u32("MaxParallelFileSnapshot", s.max_parallel);
  // A limit of zero leaves no worker, so parallel work is switched off altogether.
  if (s.max_parallel == 0) s.parallel = false;
  return s;
}

// Before check_once has run this yields the defaults. The caller gets a reference to the shared
// object, not a copy.
const block_settings_s& block_settings_n::get() { return g_settings; }

// Concurrent callers wait until the first one has finished. Later configuration changes have no
// effect on the stored settings.
void block_settings_n::check_once() {
  std::call_once(g_once, [] {
    ZKTR_ENTRY("block_settings_n::check_once");
    const int limit = raise_open_file_limit();
    if (limit > 0)
      ZKTR_PRINT(TR_LOG, "BlockSynch: Max open files number is set as %d\n", limit);
    else
      ZKTR_PRINT(TR_WARNING, "BlockSynch: Unable to reset max open files number\n");
    g_settings = block_settings_s::from_config();
  });
}

// Raises the soft limit to 2048 or to the hard limit if that is lower, and does not reduce a
// higher one: soft 1024 with hard 1500 gives 1500. Returns the limit in force, or -1 if it could
// not be read or set.
int block_settings_n::raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  const rlim_t wanted = 2048;
  if (lim.rlim_cur >= wanted) return lim.rlim_cur > INT32_MAX ? INT32_MAX : static_cast<int>(lim.rlim_cur);
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, lim.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return -1;
  return static_cast<int>(raised.rlim_cur);
}

uint32_t block_settings_n::digest_threads(const block_settings_s& settings) {
  return settings.parallel && settings.max_parallel > 0 ? settings.max_parallel : 1;
}

// Only builds a name and creates no file. Directory /tmp, extension map and number 17 give
// /tmp/bl_sync_17.map. The number is the low 32 bits of a 64-bit id.
bool block_settings_n::create_full_path_file_name(const char* dir, const char* ext, std::string& out) {
  ZKTR_ENTRY("block_sync_c::create_full_path_file_name");
  if (!dir || !*dir || !ext) {
    ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to create full path file, bad input parameterss\n");
    return false;
  }
  const uint32_t n = static_cast<uint32_t>(utl_n::generate_unique_id64());
  out = std::string(dir) + "/bl_sync_" + std::to_string(n) + "." + ext;
  return true;
}

uint32_t block_settings_n::block_file_open_flags() {
  return cfg_get_bool("UseWin32APIForBlockSync", true) ? uint32_t(open_raw_handle) : 0;
}

// Joins root and name with one slash, except where none belongs: C:/ with ./a.txt gives C:/a.txt,
// a name starting with a colon follows the root directly, and an empty name gives the root itself.
bool block_settings_n::create_root_file_path(const char* root, const char* name, std::string& out) {
  ZKTR_ENTRY("block_sync_c::create_full_path_file_name");
  if (!root) {
    ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to create full path file, bad input parameterss\n");
    return false;
  }
  if (!name) name = "";
  if (name[0] == '.' && (name[1] == '/' || name[1] == '\\')) name += 2;
  const size_t n = strlen(root);
  const bool drive_root = n == 3 && root[1] == ':' && (root[2] == '/' || root[2] == '\\');
  if (drive_root || name[0] == ':')
    out = std::string(root) + name;
  else if (!*name)
    out = root;
  else
    out = std::string(root) + "/" + name;
  return true;
}

// Volumes are numbered in order of first appearance, and the lane is that number modulo the
// maximum. Roots on volumes A, B, A and C with a maximum of 2 get lanes 0, 1, 0 and 0.
block_lanes_c::block_lanes_c(const std::vector<std::string>& roots, bool parallel, uint32_t max_parallel,
                             volume_of_t volume_of)
    : _parallel(parallel && max_parallel > 0), _max(max_parallel) {
  ZKTR_ENTRY("block_sync_c::_get_drives_data");
  if (!_parallel) return;
  for (const std::string& root : roots) {
    std::string volume;
    if (volume_of) {
      volume = volume_of(root);
    } else {
      char name[1024] = {};
      if (file_system_info_n::get_volume_name_outside_nearest_dir(root.c_str(), name, sizeof name)) volume = name;
    }
    // Without a volume name the first three characters of the root serve as one, such as C:/ for
    // C:/data.
    if (volume.empty()) volume = root.substr(0, 3);
    auto at = std::find(_volumes.begin(), _volumes.end(), volume);
    if (at == _volumes.end()) {
      ZKTR_PRINT(TR_DEBUG, "block sync drive: %s", volume.c_str());
      _volumes.push_back(volume);
      at = _volumes.end() - 1;
    }
    _lanes.push_back(static_cast<uint64_t>(at - _volumes.begin()) % _max);
  }
}

// Not more lanes than volumes or than the maximum, and at least one even without roots.
uint64_t block_lanes_c::lane_count() const {
  if (!_parallel) return 1;
  return std::max<uint64_t>(1, std::min<uint64_t>(_volumes.size(), _max));
}

// Returns -1 for a root index that was not passed to the constructor; without parallel work the
// answer is lane 0 for whatever index is given.
int64_t block_lanes_c::root_dir_lane(uint64_t root) const {
  if (!_parallel) return 0;
  if (root >= _lanes.size()) return -1;
  return static_cast<int64_t>(_lanes[root]);
}
