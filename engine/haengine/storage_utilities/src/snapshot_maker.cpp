/*
 * Takes shadow copies of a list of volumes through VSS and records, for each original volume, the
 * properties of its copy. make_snapshot drives the sequence: start a set, set the backup type, add
 * the volumes, prepare the writers, take the snapshot and query the results. vss_components turns
 * each step into a bool and keeps the code for last_result, while vss_async waits for the steps
 * that run as jobs. The snapshot ids and the set are kept so that delete_snapshots can remove them
 * later.
 */
#include "storage_utilities/snapshot_maker.h"

#include "vss_ids.h"

#include <cstring>

#include "platform/utf.h"
#include "tlog/zktr.h"

namespace vss = plat::vss;
using vss::HRESULT;

// Only 0 counts as success, so other non-error codes fail too. Without a job the result is
// VSS_E_BAD_STATE.
bool vss_async::wait() {
  _wait_result = _async ? _async->Wait(_wait_ms) : vss::VSS_E_BAD_STATE;
  return _wait_result == 0;
}

// The end of the wait does not prove success, since a cancelled job ends as well; the status has
// to say finished.
bool vss_async::is_finished() {
  _query_result = _async ? _async->QueryStatus(&_status) : vss::VSS_E_BAD_STATE;
  return _query_result == 0 && _status == vss::VSS_S_ASYNC_FINISHED;
}

bool vss_object_enum::next(vss::snapshot_prop_s* out) {
  uint32_t fetched = 0;
  return _enum && _enum->Next(out, &fetched) == 0 && fetched == 1;
}

// The context is set only after InitializeForBackup has succeeded. When the creation fails, _last
// keeps the reason, and later calls return false without changing it.
vss_components::vss_components() {
  if (!_set(vss::CreateVssBackupComponents(&_components))) {
    _components.reset();
    return;
  }
  if (_set(_components->InitializeForBackup())) _set(_components->SetContext(0));
}

bool vss_components::_set(HRESULT hr) {
  _last = hr;
  return hr == 0;
}

// A missing interface fails every call with the creation's result.
#define NEED_COMPONENTS() \
  if (!_components) return false

bool vss_components::abort_backup() {
  NEED_COMPONENTS();
  return _set(_components->AbortBackup());
}

bool vss_components::start_snapshot_set(GUID* set_id) {
  NEED_COMPONENTS();
  vss::id_s id;
  const bool ok = _set(_components->StartSnapshotSet(&id));
  if (ok && set_id) *set_id = guid_of(id);
  return ok;
}

bool vss_components::set_backup_type() {
  NEED_COMPONENTS();
  return _set(_components->SetBackupState(true, true, 1, false));
}

bool vss_components::add_volume(const std::u16string& volume, const GUID& provider, GUID* snapshot_id) {
  NEED_COMPONENTS();
  vss::id_s id;
  const bool ok = _set(_components->AddToSnapshotSet(plat::utf16_to_utf8(volume), id_of(provider), &id));
  if (ok && snapshot_id) *snapshot_id = guid_of(id);
  return ok;
}

// Success needs a good start, a wait without error and a finished status. Otherwise _last holds
// the code of the first stage that failed; when the query worked but the job did not finish, the
// job's status is stored instead.
bool vss_components::_async(HRESULT hr, std::unique_ptr<vss::async_c> async) {
  if (!_set(hr)) return false;
  vss_async op(std::move(async));
  if (!op.wait()) return _set(op.wait_result());
  if (op.is_finished()) return true;
  _last = op.query_result() != 0 ? op.query_result() : op.status();
  return false;
}

bool vss_components::notify_writer_to_prepare() {
  NEED_COMPONENTS();
  std::unique_ptr<vss::async_c> async;
  // Kept as a statement of its own: inside the call below, async could be moved from before
  // PrepareForBackup had filled it.
  const HRESULT hr = _components->PrepareForBackup(&async);
  return _async(hr, std::move(async));
}

bool vss_components::make_snapshot() {
  NEED_COMPONENTS();
  std::unique_ptr<vss::async_c> async;
  const HRESULT hr = _components->DoSnapshotSet(&async);
  return _async(hr, std::move(async));
}

bool vss_components::query_completed_shadow(std::unique_ptr<vss_object_enum>* out) {
  NEED_COMPONENTS();
  std::unique_ptr<vss::enum_object_c> e;
  if (!_set(_components->Query(vss::id_s(), vss::VSS_OBJECT_NONE, vss::VSS_OBJECT_SNAPSHOT, &e))) return false;
  *out = std::make_unique<vss_object_enum>(std::move(e));
  return true;
}

bool vss_components::delete_snapshot(const GUID& id) {
  NEED_COMPONENTS();
  int32_t deleted = 0;
  vss::id_s non_deleted;
  return _set(_components->DeleteSnapshots(id_of(id), vss::VSS_OBJECT_SNAPSHOT, true, &deleted, &non_deleted));
}

bool vss_components::delete_snapshot_set(const GUID& id) {
  NEED_COMPONENTS();
  int32_t deleted = 0;
  vss::id_s non_deleted;
  return _set(_components->DeleteSnapshots(id_of(id), vss::VSS_OBJECT_SNAPSHOT_SET, true, &deleted, &non_deleted));
}

#undef NEED_COMPONENTS

// The components are borrowed and have to outlive the set, because the destructor uses them again.
// A failed start is only traced here.
snapshot_set::snapshot_set(vss_components* components) : _components(components) {
  ZKTR_ENTRY("snapshot_set::snapshot_set");
  if (!_components->start_snapshot_set(&_id))
    ZKTR_PRINT(TR_ERROR, "Can't create new shadow copy set, the error is %d", int(_components->last_result()));
}

snapshot_set::~snapshot_set() {
  if (_components) _components->delete_snapshot_set(_id);
}

snapshot_maker::~snapshot_maker() {
  // Runs before the release because the deletion works through _components.
  if (_delete_on_destruction) delete_snapshots();
  _components.release();
}

// Duplicates are dropped by exact comparison, so two spellings of one volume make two entries.
void snapshot_maker::add_volume(const std::u16string& volume) {
  for (const auto& v : _volumes)
    if (v == volume) return;
  _volumes.push_back(volume);
}

// A failure at any step leaves the set and the ids gathered so far in place, so delete_snapshots
// can still undo them.
bool snapshot_maker::make_snapshot() {
  ZKTR_ENTRY("snapshot_maker::make_snapshot");
  _set = std::make_unique<snapshot_set>(&_components);
  auto failed = [&](const char* format) {
    ZKTR_PRINT(TR_ERROR, format, int(_components.last_result()));
    return false;
  };
  if (!_components.set_backup_type()) return failed("Can't set backup type, the error is %d");
  for (const auto& v : _volumes) {
    GUID id;
    if (!_components.add_volume(v, guid_of(vss::software_provider), &id)) return failed("Can't add_volume, the error is %d");
    _snapshot_ids.push_back(id);
  }
  if (!_components.notify_writer_to_prepare()) return failed("Can't notify_writer_to_prepare, the error is %d");
  if (!_components.make_snapshot()) return failed("Can't make_snapshot, the error is %d");
  std::unique_ptr<vss_object_enum> e;
  if (!_components.query_completed_shadow(&e)) return failed("Can't query_completed_shadow, the error is %d");
  vss::snapshot_prop_s p;
  while (e->next(&p)) {
    snapshot_properties s;
    s.snapshot_id = guid_of(p.snapshot_id);
    s.snapshot_set_id = guid_of(p.set_id);
    s.provider_id = guid_of(p.provider);
    s.creation_time = p.created;
    s.device_object = plat::utf8_to_utf16(p.device);
    // The key is the volume name as the service reports it, so snapshot_for_volume has to be asked
    // with the same spelling.
    _copies[plat::utf8_to_utf16(p.original_volume)] = std::move(s);
  }
  return true;
}

// An unknown volume gives default properties, and the lookup adds an entry for it.
snapshot_properties snapshot_maker::snapshot_for_volume(const std::u16string& volume) { return _copies[volume]; }

bool snapshot_maker::delete_snapshots() {
  bool ok = true;
  // The call stands left of the && so that each snapshot is tried even after an earlier one
  // failed.
  for (const auto& id : _snapshot_ids) ok = _components.delete_snapshot(id) && ok;
  _snapshot_ids.clear();
  if (_set) {
    _components.delete_snapshot_set(_set->id());
    // The set was deleted explicitly just above, so it is disowned before its destructor runs.
    _set->disown();
    _set.reset();
  }
  return ok;
}
