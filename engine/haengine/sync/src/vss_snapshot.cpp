/*
 * Gathers writers, creates snapshot sets through the snapshot object it was given, and remembers
 * their ids for deletion; without that object the calls fail or do nothing. Writers must be
 * queried before creation, which passes on the list collected so far.
 */
#include "sync/vss_snapshot.h"

#include "tlog/zktr.h"

std::mutex& vss_process_lock() {
  static std::mutex m;
  return m;
}

volume_snapshot_man_c::volume_snapshot_man_c(vss_snapshot_c* snapshot, uint32_t scenario_id, std::string scenario_name)
    : _snapshot(snapshot), _scenario_id(scenario_id), _scenario_name(std::move(scenario_name)) {}

volume_snapshot_man_c::~volume_snapshot_man_c() = default;

bool volume_snapshot_man_c::can_take_snapshot() { return _snapshot && _snapshot->can_take_snapshot(); }

bool volume_snapshot_man_c::query_writers(bool named_only) {
  if (!_snapshot) return false;
  std::vector<vsm_writer_info_c> found;
  // Results go to a local list first, so a failed query leaves the collected writers unchanged;
  // repeated successful queries append.
  if (!_snapshot->query_writers(named_only, found)) return false;
  writers.insert(writers.end(), found.begin(), found.end());
  return true;
}

bool volume_snapshot_man_c::create_snapshot(const std::vector<std::string>& volumes, const std::string& task_name,
                                            int32_t task_kind) {
  if (!_snapshot) return false;
  std::lock_guard<std::mutex> hold(vss_process_lock());
  std::vector<std::string> ids;
  const bool ok = _snapshot->create_snapshot_set(_scenario_id, _scenario_name, volumes, task_name, task_kind,
                                                 backup_type, writers, ids);
  // Ids are kept even when creation failed, so that delete_snapshots also removes whatever the
  // failed call reported.
  _ids.insert(_ids.end(), ids.begin(), ids.end());
  return ok;
}

void volume_snapshot_man_c::delete_snapshots() {
  ZKTR_ENTRY("volume_snapshot_man_c::delete_snapshots");
  if (!_snapshot) return;
  for (const std::string& id : _ids)
    if (!_snapshot->delete_snapshot(id)) ZKTR_PRINT(TR_ERROR, "Failed to delete snapshot %s\n", id.c_str());
  _ids.clear();
}
