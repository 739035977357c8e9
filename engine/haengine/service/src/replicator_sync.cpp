// The scenario object as its synchronisation driver sees it beyond its
// router (replication/scenario_sync.h): the journal executor's switches,
// change capture, reports and the snapshot builder.
#include <memory>
#include <mutex>
#include <vector>

#include "fsmon/fsmon.h"
#include "replication/rep_connections.h"
#include "replication/scenario_sync.h"
#include "scenario_conf/scenario_conf.h"
#include "service/builder_spool_file.h"
#include "service/engine_env.h"
#include "haengine_notifier/notifier.h"
#include "service/replicator.h"
#include "service/replicator_sync_capture.h"
#include "service/scenario_subsystems.h"
#include "service/snapshot_subsystems.h"
#include "stats/sync_stats.h"
#include "sync/rep_sync_manager.h"
#include "sync/snapshot_builder.h"
#include "tlog/zktr.h"
#include "transport/z_file.h"

namespace {

// The scenario as the snapshot builder sees it beyond the driver's view.
class snapshot_host_c : public snapshot_host_i {
 public:
  // Keeps a plain reference, so the scenario has to outlive the snapshot builder that owns this
  // host.
  explicit snapshot_host_c(replicator_c& r) : _r(r) {}
  z_spool_file_c* add_file_to_spool(int32_t kind, const std::string& path) override {
    // The scenario's spool makes the entry first; a null one ends the call with null. Otherwise
    // the entry is paired with a z_file_c built from the same kind and path, in a new object that
    // the caller takes over.
    spool_file_c* entry = _r.add_file_to_spool(path.c_str());
    if (!entry) return nullptr;
    return new builder_spool_file_c(z_file_c(kind, path.c_str(), 'P', 0), entry);
  }
  bool change_notification_state(bool on, bool all_kids, uint64_t* journal) override {
    // With no monitor in the process the answer is false and nothing is written through journal.
    // The monitor takes its arguments in another order than this method does: journal comes before
    // the two flags.
    fsmon_c* capture = fsmon_c::get_instance();
    return capture && capture->change_notification_state(_r.scenario_id(), journal, on, all_kids);
  }
  // Shadow copies ask for it once they are taken: the changes after them start a journal.
  bool rotate_journal() override {
    fsmon_c* capture = fsmon_c::get_instance();
    return capture && capture->rotate_scenario_journal(_r.scenario_id());
  }
  void update_replication_queues_in_sync_mode(uint64_t kid, uint64_t journal, bool, uint64_t names_through) override {
    // Kid 0 stands for every kid: kid 7 gives the list {7}, while 0 gives whatever _r.kids() lists
    // at this moment. A kid whose connection can't be found by the time its turn comes is skipped,
    // and the shared pointer holds each connection during its update.
    const std::vector<uint64_t> kids = kid ? std::vector<uint64_t>{kid} : _r.kids();
    for (uint64_t k : kids)
      if (const std::shared_ptr<rep_kid_connection_c> connection = _r.kid(k))
        connection->update_replication_queues_in_sync_mode(journal, names_through);
  }
  void scheduled_sync_setup(bool all_kids, uint64_t kid, const std::vector<uint32_t>& further) override {
    ZKTR_ENTRY("snapshot_host_c::scheduled_sync_setup");
    // The local share keeps the scheduled round alive through sync_setup, even if the scenario
    // drops it meanwhile.
    const std::shared_ptr<scheduled_replication_c> scheduled = _r.scheduled_now();
    if (!scheduled) {
      ZKTR_PRINT(TR_WARNING, "No scheduled round to prepare for scenario %u\n", _r.scenario_id());
      return;
    }
    // The builder counts further kids in 32 bits and the scheduled round in 64, so the list is
    // copied and widened.
    scheduled->sync_setup(all_kids, kid, std::vector<uint64_t>(further.begin(), further.end()));
  }
  bool service_stopping() override { return _r.is_stop_requested(); }
  // Shadow copies come from the same provider as the bookmarks'.
  std::unique_ptr<volume_snapshot_man_c> new_vss_manager(uint32_t scenario_id) override {
    bookmark_subsystems_c* provider = engine_env().bookmarks;
    // Null can come from either step, no provider or a provider without a snapshot, and both end
    // in a null manager that the caller has to expect.
    volume_snapshot_c* snapshot = provider ? provider->new_vss_snapshot() : nullptr;
    return snapshot ? std::make_unique<volume_snapshot_man_c>(snapshot, scenario_id, "") : nullptr;
  }

 private:
  replicator_c& _r;
};

// Adds to the router's view what needs the whole scenario object. Most methods pass straight on to
// it; those that reach an optional part, such as the out-of-band or scheduled one, take a share
// first and do nothing when it is absent.
class scenario_sync_c : public router_sync_scenario_c {
 public:
  explicit scenario_sync_c(replicator_c& r) : router_sync_scenario_c(r), _s(r) {}

  void handle_report(const std::string& path, int32_t kind, uint64_t host, const std::string& host_name) override {
    ZKTR_ENTRY("scenario_sync_c::handle_report");
    // An out-of-band run gets the path of a report of either kind, before the notifier does.
    if (const std::shared_ptr<out_of_band_c> oob = _s.out_of_band_now()) oob->oob_diff_report(path);
    // A verification report names the replica it is about; a synchronisation report is this host's.
    z_data_c about;
    if (kind == 3) {
      about.add_generic_value("HostIndex", static_cast<unsigned long long>(host));
      about.add_generic_value("HostName", host_name.c_str());
    }
    // The details are passed by address and live on this stack frame, so they are good only during
    // the call. Kinds other than 3 pass null rather than an empty set.
    notifier_c::_inst().handle_report(static_cast<int32_t>(_s.scenario_id()), _s.host_index(), path, kind,
                                      kind == 3 ? &about : nullptr);
  }
  void end_out_of_band_diff() override {
    if (const std::shared_ptr<out_of_band_c> oob = _s.out_of_band_now()) oob->diff_end();
  }
  void clear_replication_queues() override { _s.clear_replication_queues(); }
  void suspend_journal_execution() override { _s.suspend_journal_execution(); }
  void drop_superseded_journals() override { _s.drop_superseded_journals(); }
  void resume_file_processing(bool resend, bool flag) override { _s.resume_file_processing(resend, flag); }
  void clear_txf() override { _s.clear_txf(); }
  void check_on_opened_transactions() override { _s.check_on_opened_transactions(true, nullptr); }
  void turn_notification_mode(bool on) override { _s.turn_notification_mode(on ? 1 : 0); }
  void bookmark_modif_during_sync_replicated(uint64_t kid, uint64_t time, bool flag) override {
    _s.bookmark_modif_during_sync_replicated(kid, time, flag);
  }
  void on_start_sync_with_parent() override { _s.on_start_sync_with_parent(); }
  void on_sync_state(int32_t from, int32_t to) override {
    // The router's own handling comes first and sees both states; the IIS step after it is told
    // only the new one.
    router_sync_scenario_c::on_sync_state(from, to);
    _s._on_iis_sync_state(to);
  }
  // The kid's synchronisation ended: scheduled cycles serve it again.
  void on_kid_synchronised_for_schedule(uint64_t kid, bool last) override {
    if (const std::shared_ptr<scheduled_replication_c> scheduled = _s.scheduled_now())
      scheduled->on_kid_sync_finished(kid, last);
  }

  // The program's full-system controller, where it has one.
  p2v_sync_hooks_i* p2v_hooks() override { return engine_env().p2v_sync_hooks.load(); }

  // The program's monitor, while it captures this scenario's changes.
  sync_capture_i* capture() override {
    fsmon_c* monitor = fsmon_c::get_instance();
    // Asked anew at each call, so the result turns null as soon as the monitor no longer follows
    // this scenario, even if an adapter was already made.
    if (!monitor || !monitor->is_scenario_monitored(_s.scenario_id())) return nullptr;
    // Two threads asking at once must not both build or replace the adapter, and the retired list
    // changes under this lock too.
    std::lock_guard<std::mutex> g(_capture_lock);
    // The adapter is bound to one monitor for life, so it is reused only while the process still
    // has that same monitor object. A different address means a new adapter, and the old one moves
    // to the retired list.
    if (!_capture || &_capture->monitor() != monitor) {
      if (_capture) _retired_captures.push_back(std::move(_capture));
      _capture = std::make_unique<replicator_sync_capture_c>(*monitor);
    }
    // This object keeps ownership: the pointer stays valid until the scenario view itself is
    // destroyed, but it may by then belong to a replaced monitor.
    return _capture.get();
  }
  snapshot_builder_i* new_snapshot_builder(sync_manager_c& manager) override {
    builder_made = true;
    // The builder owns its host, and the caller takes over the builder.
    return new snapshot_builder_c(manager, std::make_unique<snapshot_host_c>(_s));
  }

 private:
  replicator_c& _s;
  std::mutex _capture_lock;
  std::unique_ptr<replicator_sync_capture_c> _capture;
  // Callers may still hold an adapter over a monitor that was replaced.
  std::vector<std::unique_ptr<replicator_sync_capture_c>> _retired_captures;
};

}  // namespace

// Handing out the interface keeps the class private to this file. The view refers to the scenario
// without holding it, so it must be gone before the scenario is.
std::unique_ptr<sync_scenario_i> new_scenario_sync_scenario(replicator_c& scenario) {
  return std::make_unique<scenario_sync_c>(scenario);
}

rep_sync_manager_c* new_scenario_sync_manager(scenario_context_i& scenario, std::unique_ptr<sync_scenario_i> view,
                                              scenario_conf_c& conf, sync_stats_c* stats) {
  // The view was taken by value, so refusing here also destroys it; the caller can't try again
  // with the same one.
  if (!stats || !view) return nullptr;
  const uint64_t host_index = scenario.host_index();
  // The view moves into the manager, while the configuration and statistics go in as bare pointers
  // that the caller keeps alive. The same host index serves for this host and for finding its
  // parent.
  return new rep_sync_manager_c(std::move(view), &conf, host_index, stats, scenario.scenario_id(),
                                conf.parent_host_index(host_index), conf.master_root_dir_count(),
                                rep_sync_manager_c::settings_s::from_config());
}

void replicator_c::_clear_snapshots() {
  ZKTR_ENTRY("replicator_c::_clear_snapshots");
  volume_snapshot_man_c manager(new vss_snapshot_c);
  // Clearing goes by scenario id through a manager made just for this call, so it needs no manager
  // left from an earlier synchronisation.
  manager.clear_snapshots(scenario_id());
}
