// A Hyper-V scenario's consistency bookmark: a copy backup of its machine
// through the maker's VSS provider, and the bookmark added to the scenario's
// journal stream at the moment the provider reports the snapshot, while it
// waits for "Global\{SET}_DONE". One bookmark at a time in the process.
//
//   hyperv_snapshot_c mark(vm, scenario, host, "before upgrade", add_user_event);
//   if (!mark.write_journal_bookmark()) ...;
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hyperv_mng/hyperv_vss_req.h"
#include "named_event/named_event.h"

class hyperv_snapshot_c {
 public:
  // The journal's user event (scenario, kind, text); false when the scenario
  // is not monitored. Empty: no monitor runs.
  using add_user_event_fn = std::function<bool(uint32_t, int32_t, const char*)>;
  // Waits for the provider's signal, this long each.
  static constexpr int32_t provider_waits = 24;
  static constexpr uint32_t provider_wait_ms = 5000;

  hyperv_snapshot_c(const char* vm_guid, uint32_t scenario_id, uint64_t host_index, const char* bookmark_name,
                    add_user_event_fn add_user_event);
  hyperv_snapshot_c(const hyperv_snapshot_c&) = delete;
  hyperv_snapshot_c& operator=(const hyperv_snapshot_c&) = delete;

  // True when the bookmark is in the journal, whatever the backup's outcome
  // after it.
  bool write_journal_bookmark();

 private:
  bool _create_snapshot_set_id();
  void _wait_for_bookmark();

  std::string _snapshot_set_id, _vm_guid;
  uint32_t _scenario_id;
  uint64_t _host_index;
  plat::named_event_c _snapshot_event, _done_event;
  int32_t _result = 0;  // written by the waiter only, read after it is joined
  // Set before the caller sets the snapshot event itself: the backup has
  // returned without the provider's signal, which then never comes.
  std::atomic<bool> _no_signal{false};
  std::unique_ptr<hyperv_vss_req_c> _requestor;
  std::string _bookmark_name;
  add_user_event_fn _add_user_event;
};
