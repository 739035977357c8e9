// The program's scheduled replication of a master scenario: its cycles take
// the scenario's context and this delegate for the router's spool, sends and
// kids' file senders and the process's change capture.
#include <memory>

#include "fsmon/fsmon.h"
#include "fsmon/journal_consolidator.h"
#include "journal/journal_content_map.h"
#include "replication/rep_connections.h"
#include "replication/rep_spool.h"
#include "replication/scheduled_replicator.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/engine_subsystems.h"
#include "service/replicator.h"
#include "router_capture.h"
#include "transport/z_message.h"
#include "utl/path.h"

namespace {

// Ties scheduled replication to one scenario. Spool, send and file-sender calls go to the router
// held by reference, and change-capture calls go to a capture pointer that may be null. The
// capture calls made directly here test that pointer and then report null or false, so a host
// without capture still gets an answer.
class scenario_scheduled_delegate_c : public scheduled_delegate_i, router_capture_c {
 public:
  scenario_scheduled_delegate_c(replicator_c& r, fsmon_c* capture) : router_capture_c(r, capture) {}

  // Gives 0 when the lookup fails, so the caller cannot tell a missing row from a stored 0.
  int64_t replication_interval_min() override {
    int64_t interval = 0;
    _r.with_conf([&](scenario_conf_c& c) {
      vkf_value_c v;
      c.get_scenario_data(scenario_row::replication_interval, v);
      if (!v.lookup_failed()) interval = v.as_int64();
    });
    return interval;
  }
  bool add_file_to_spool(const std::string& path) override { return _r.add_file_to_spool(path.c_str()) != nullptr; }
  // The result says whether the spool knows the file, not how many holders it has. Each call with
  // hold set needs a later one without it. The file is looked up by name each time, and the
  // pointer must not be used after the release.
  bool hold_spool_file(const std::string& path, bool hold) override {
    rep_spool_c* spool = _r.spool();
    spool_file_c* f = spool ? spool->find_file_by_name(path.c_str()) : nullptr;
    if (!f) return false;
    if (hold)
      f->add_holder();
    else
      f->release();
    return true;
  }
  bool send_map(journal_consolidate_content_map_c* map, z_data_c* values, const std::vector<uint64_t>& kids) override {
    return _r.send_file(map, values, kids, true);
  }
  void abort_kid_files_sending(uint64_t kid) override { _r.abort_kid_files_sending(kid); }
  // The kids' file senders of now: a sender made by a later reconnection
  // reports nothing, and such a kid does not time out.
  void add_sender_notifier(file_sender_c::file_sender_notifier_c* n) override {
    // The ids are listed first and each kid is looked up again, so one that disconnected in
    // between comes back null and is skipped. The shared pointer keeps the connection alive while
    // its notifier list is changed.
    for (uint64_t k : _r.kids())
      if (const std::shared_ptr<rep_kid_connection_c> c = _r.kid(k))
        if (file_sender_c* s = c->file_sender()) s->notifier().add(n);
  }
  void remove_sender_notifier(file_sender_c::file_sender_notifier_c* n) override {
    for (uint64_t k : _r.kids())
      if (const std::shared_ptr<rep_kid_connection_c> c = _r.kid(k))
        if (file_sender_c* s = c->file_sender()) s->notifier().remove(n);
  }
  // The cast is unchecked: a capture that made another kind of consolidator would give undefined
  // behaviour here. Null means there is no capture or no consolidator for this scenario.
  std_journal_consolidator_c* consolidator() override {
    // The program's capture makes only this kind (std_journal_consolidator_c::make).
    return _capture ? static_cast<std_journal_consolidator_c*>(_capture->get_consolidator(_r.scenario_id()))
                    : nullptr;
  }
  bool set_skip_written_data(bool on) override {
    return _capture && _capture->change_skip_written_data_state(_r.scenario_id(), on);
  }
  // The qualified name matters in this forwarder and the next: without it each would call itself
  // without end.
  bool add_consistency_bookmark() override { return router_capture_c::add_consistency_bookmark(); }
  std::vector<fsmon_root_dir_s> root_dirs() override { return router_capture_c::root_dirs(); }
  void stop_capture() override {
    // Marked before the capture stops, because files changed until the next cycle reach no journal
    // and the list of changed files can no longer be complete.
    _r.changed_files_incomplete("capture stops between the scheduled cycles");
    if (_capture) _capture->stop_scenario(_r.scenario_id(), true);
  }
};

}  // namespace

std::unique_ptr<scheduled_delegate_i> new_scenario_scheduled_delegate(replicator_c& scenario, fsmon_c* capture) {
  return std::make_unique<scenario_scheduled_delegate_c>(scenario, capture);
}

// The received configuration holds the new interval; the running one may not yet.
bool replicator_c::_apply_changed_property(scenario_conf_c* received, int32_t row) {
  // Holding the shared pointer keeps the schedule alive through the update, even if a stop clears
  // it meanwhile.
  const std::shared_ptr<scheduled_replication_c> scheduled = scheduled_now();
  // Another row, no received configuration or no schedule means there is nothing to reschedule,
  // and that counts as success.
  if (row != int32_t(scenario_row::replication_interval) || !received || !scheduled) return true;
  vkf_value_c v;
  received->get_scenario_data(scenario_row::replication_interval, v);
  // A failed lookup keeps the current schedule and still succeeds. If 30 is received while the
  // schedule runs at 15, 30 is passed on and the scheduler's own result is returned.
  return v.lookup_failed() || scheduled->update_scheduler(v.as_int64());
}

scheduled_replication_c* engine_subsystems_c::new_scheduled_replication(scenario_context_i& scenario,
                                                                        std::unique_ptr<scheduled_delegate_i> delegate) {
  return with_delegate_c<scheduled_replicator_c, scheduled_delegate_i>::make(scenario, std::move(delegate));
}
