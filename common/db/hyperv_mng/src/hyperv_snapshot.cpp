// A Hyper-V scenario's bookmark taken while the maker's provider holds the
// snapshot: a waiter thread answers the provider's signal with the journal's
// user event and "_DONE" on every road.
#include "hyperv_mng/hyperv_snapshot.h"

#include <mutex>
#include <thread>

#include "tlog/zktr.h"
#include "utl/stream.h"

namespace {

// One Hyper-V bookmark in the engine at a time.
std::mutex& bookmark_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

hyperv_snapshot_c::hyperv_snapshot_c(const char* vm_guid, uint32_t scenario_id, uint64_t host_index,
                                     const char* bookmark_name, add_user_event_fn add_user_event)
    : _vm_guid(vm_guid ? vm_guid : ""),
      _scenario_id(scenario_id),
      _host_index(host_index),
      _bookmark_name(bookmark_name ? bookmark_name : ""),
      _add_user_event(std::move(add_user_event)) {}

bool hyperv_snapshot_c::_create_snapshot_set_id() {
  ZKTR_ENTRY("hyperv_snapshot_c::_create_snapshot_set_id");
  _requestor = std::make_unique<hyperv_vss_req_c>();
  utl_stream_c set;
  if (const int32_t hr = _requestor->GetSnapshotSetID(_vm_guid.c_str(), set); hr < 0) {
    ZKTR_PRINT(TR_ERROR, "GetSnapshotSetID error for CLSID_HyperVBookMarkVSS 0x%x\n", unsigned(hr));
    return false;
  }
  if (!set.c_str() || !*set.c_str()) return false;
  _snapshot_set_id = set.c_str();
  ZKTR_PRINT(TR_DEBUG, "Got Snapshot set ID %s for VM %s\n", _snapshot_set_id.c_str(), _vm_guid.c_str());
  // A failure to make either is the waiter's to report.
  // Manual reset: a signal stays visible to the caller once the backup is over.
  _snapshot_event.open("Global\\" + _snapshot_set_id, plat::event_reset_e::manual);
  _done_event.open("Global\\" + _snapshot_set_id + "_DONE", plat::event_reset_e::automatic);
  return true;
}

void hyperv_snapshot_c::_wait_for_bookmark() {
  ZKTR_ENTRY("g_wait_for_bookmark");
  const char* set = _snapshot_set_id.c_str();
  if (!_snapshot_event.is_open()) {
    ZKTR_PRINT(TR_ERROR, "Unable to get event for Snapshot ID: %s and scenario ID %ld\n", set, long(_scenario_id));
    _result = -1;
    return;
  }
  bool signalled = false;
  for (int32_t i = 0; i < provider_waits && !signalled && !_no_signal; ++i)
    signalled = _snapshot_event.wait_on_clock(provider_wait_ms) == plat::WAIT_OBJECT_0 && !_no_signal;
  if (!signalled) {
    ZKTR_PRINT(TR_ERROR, "VSS provider did not finish snapshot for Snapshot ID: %s and scenario ID %ld\n", set,
               long(_scenario_id));
    _result = -1;
  } else if (!_add_user_event || !_add_user_event(_scenario_id, 0, _bookmark_name.c_str())) {
    ZKTR_PRINT(TR_ERROR, "Unable to add book mark for Snapshot ID: %s and scenario ID %ld\n", set, long(_scenario_id));
    _result = -1;
  }
  // The provider goes on either way.
  if (!_done_event.is_open() || !_done_event.set())
    ZKTR_PRINT(TR_ERROR, "Unable to get wait event for Snapshot ID: %s and scenario ID %ld\n", set, long(_scenario_id));
}

bool hyperv_snapshot_c::write_journal_bookmark() {
  ZKTR_ENTRY("hyperv_snapshot_c::write_journal_bookmark");
  std::lock_guard<std::mutex> one_at_a_time(bookmark_lock());
  if (!_create_snapshot_set_id()) {
    ZKTR_PRINT(TR_ERROR, "Interface ptr for CLSID_HyperVBookMarkVSS is NULL\n");
    return false;
  }
  _result = 0;
  _no_signal = false;
  std::thread waiter([this] { _wait_for_bookmark(); });
  const int32_t hr = _requestor->TriggerSnapshot(_vm_guid.c_str());
  // The provider signals within the backup or not at all: the waiter need not wait its time out.
  if (_snapshot_event.is_open() && !_snapshot_event.is_set()) {
    _no_signal = true;
    _snapshot_event.set();
  }
  waiter.join();
  if (hr < 0) ZKTR_PRINT(TR_DEBUG, "TriggerSnapshot returned HRESULT 0x%x\n", unsigned(hr));
  return _result == 0;
}
