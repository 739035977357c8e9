/*
 * Supports a synchronization around its jobs: it gates features by the peer's version, keeps a
 * reusable buffer, wakes executors that watch for local snapshots and traces state changes. A new
 * state is written to the statistics and read back from there, so without statistics no change is
 * traced or passed on.
 */
#include "sync/sync_manager.h"

#include "sync/root_flush.h"

#include <sys/mman.h>

#include <algorithm>

#include "stats/sync_stats.h"
#include "tlog/zktr.h"
#include "transport/ssl_utility.h"
#include "utl/thread_pool.h"

namespace {

struct feature_version_s {
  uint32_t major, minor, build, incremental;
};
// The feature number is the index here, so moving an entry would gate a different feature.
constexpr feature_version_s feature_versions[sync_feature_count] = {
    {12, 5, 2, 0}, {14, 0, 0, 0}, {14, 0, 0, 0}, {15, 0, 1, 0},
    {16, 1, 2, 0}, {16, 5, 0, 0}, {16, 5, 6, 0}, {16, 5, 7, 0},
    // The first engines that read a record's fraction, and that set directory times at the end.
    {16, 5, 7, 4795}, {16, 5, 7, 4795},
};

}  // namespace

uint32_t sync_pack_version(uint32_t major, uint32_t minor, uint32_t build, uint32_t incremental) {
  return (major & 0x3F) << 26 | (minor & 0x3F) << 20 | (build & 0x3F) << 14 | (incremental & 0x3FFF);
}

uint32_t sync_feature_min_version(uint32_t feature) {
  if (feature >= sync_feature_count) return 0;
  const feature_version_s& v = feature_versions[feature];
  return sync_pack_version(v.major, v.minor, v.build, v.incremental);
}

bool sync_feature_supported(uint32_t feature, uint32_t peer_version) {
  // An unknown feature is refused before the comparison, because its minimum comes back as 0,
  // which is no real limit.
  if (feature >= sync_feature_count || peer_version == 0) return false;
  return compare_packed_version(peer_version, sync_feature_min_version(feature)) >= 0;
}

sync_manager_c::memory_buffer_mng_c::~memory_buffer_mng_c() { _release(); }

void sync_manager_c::memory_buffer_mng_c::_release() {
  if (_block) munmap(_block, _size);
  _block = nullptr;
  _size = 0;
}

void* sync_manager_c::memory_buffer_mng_c::get_buffer(uint64_t size) {
  ZKTR_ENTRY("sync_manager_c::memory_buffer_mng_c::get_buffer");
  // A block that is big enough is handed out again with its old contents: after 8192 bytes, a
  // request for 4096 gets the same address. A larger request unmaps the old block first, so
  // earlier pointers die and nothing is copied, even if the new mapping fails.
  if (_block && _size >= size) return _block;
  _release();
  if (size == 0) return nullptr;
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    ZKTR_PRINT(TR_ERROR, "Unable to commit a synchronization buffer of %llu bytes\n",
               static_cast<unsigned long long>(size));
    return nullptr;
  }
  _block = block;
  _size = size;
  return _block;
}

sync_manager_c::sync_manager_c(scenario_conf_c* conf, uint64_t host_index, sync_stats_c* stats, uint32_t scenario_id,
                               uint64_t master_root_dirs, uint64_t parent_index, bool push_journals)
    : _stats(stats),
      _conf(conf),
      _host_index(host_index),
      _master_root_dirs(master_root_dirs),
      _scenario_id(scenario_id),
      _parent_index(parent_index),
      _push_journals(push_journals) {}

sync_manager_c::~sync_manager_c() = default;

void sync_manager_c::local_snapshot_published() {
  ++_snapshots_published;
  // Held while waking: an executor unwatches under it before it goes.
  std::lock_guard<std::mutex> hold(_watchers_lock);
  for (thread_pool_task_executor_c* e : _watchers) e->wake_up_dispatcher();
}

void sync_manager_c::watch_local_snapshots(thread_pool_task_executor_c* executor) {
  std::lock_guard<std::mutex> hold(_watchers_lock);
  _watchers.push_back(executor);
}

void sync_manager_c::unwatch_local_snapshots(thread_pool_task_executor_c* executor) {
  std::lock_guard<std::mutex> hold(_watchers_lock);
  // Drops duplicates too; after this returns, no wake-up from local_snapshot_published reaches the
  // executor.
  _watchers.erase(std::remove(_watchers.begin(), _watchers.end(), executor), _watchers.end());
}

bool sync_manager_c::get_shadow_copy_path(uint32_t, uint64_t, std::string&) { return false; }

std::string sync_manager_c::resolve_staging_dir(const std::string& dir, const std::string&) { return dir; }

bool sync_manager_c::flush_root(const std::string& root) { return sync_flush_n::flush_root(root); }

void sync_manager_c::set_sync_state(int32_t state) {
  if (_stats) _stats->set_state(state);
  _note_state();
}

void sync_manager_c::_note_state() {
  ZKTR_ENTRY("sync_manager_c::_note_state");
  if (!_stats) return;
  const int32_t now = _stats->get_state();
  // Storing the new state and fetching the old one is a single step, so of two callers that read
  // the same new state only one reports it.
  const int32_t before = _traced_state.exchange(now);
  if (before == now) return;
  ZKTR_PRINT(TR_DEBUG, "Synchronization state of scenario %u on host %u: %d -> %d\n", _scenario_id,
             static_cast<unsigned>(_host_index), static_cast<int>(before), static_cast<int>(now));
  _on_state_changed(before, now);
}
