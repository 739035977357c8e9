// The scenario's replication report, its scheduled synchronisation, the
// synchronisation bookmarks of a replica and the state published for the
// integrated products.
#include <memory>
#include <mutex>

#include "journal_exec/journal_report.h"
#include "journal_svc/rep_journal_executor_i.h"
#include "haengine_notifier/notifier.h"
#include "platform/volumes.h"
#include "report_facts.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/replicator.h"
#include "service/scenario_subsystems.h"
#include "sync/rep_sync_manager.h"
#include "stats/stats_saver.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"

namespace {

// A failed lookup and a value that cannot be read as a boolean both give false, so callers cannot
// tell a missing row from one switched off.
bool host_bool(scenario_conf_c& c, uint32_t row, uint64_t host) {
  vkf_value_c v;
  c.get_host_data(row, host, v);
  return !v.lookup_failed() && !v.is_error() && v.as_bool();
}

bool scenario_bool(scenario_conf_c& c, uint32_t row) {
  vkf_value_c v;
  c.get_scenario_data(row, v);
  return !v.lookup_failed() && !v.is_error() && v.as_bool();
}

}  // namespace

// A report with the facts its header names.
struct replication_report_s {
  // The count of root directories is read from facts, not from f, which is already moved from by
  // then. The stats pointer may be null, as it comes from a dynamic_cast.
  explicit replication_report_s(report_conf_s f, uint64_t host, base_journal_stats_c* stats, std::string dir,
                                int64_t start)
      : facts(std::move(f)), report(&facts, host, stats, std::move(dir), start, facts.hosts[host].root_dirs.size()) {}
  // Must stay declared before report: members are initialised in this order and destroyed in
  // reverse, and report is built with a pointer to facts. For the same reason the object is shared
  // by pointer, not copied.
  report_conf_s facts;
  journal_report_c report;
};

// Events reach the current report, if any; the report itself is taken out of
// the slot under its lock and fed outside it.
class replication_report_slot_c : public journal_observer_c {
 public:
  void set(std::shared_ptr<replication_report_s> report) {
    std::lock_guard<std::mutex> hold(_lock);
    _report = std::move(report);
  }
  // Returns a counted copy, so a report replaced or cleared by set() lives on until the last
  // caller using it lets go.
  std::shared_ptr<replication_report_s> get() {
    std::lock_guard<std::mutex> hold(_lock);
    return _report;
  }
  // An event that took its pointer just before the slot was emptied still reaches the old report.
  void update_on_success(journal_event_c* event, uint64_t time) override {
    if (std::shared_ptr<replication_report_s> r = get())
      if (journal_observer_c* o = r->report.observer()) o->update_on_success(event, time);
  }
  void update_on_failure(journal_event_c*) override {}

 private:
  std::mutex _lock;
  std::shared_ptr<replication_report_s> _report;
};

namespace {

// The journal executor takes over the observers it is given, while the slot belongs to the
// replicator as well. This small object can be given away, and it finds whichever report is
// current at each event.
class report_forwarder_c : public journal_observer_c {
 public:
  explicit report_forwarder_c(std::shared_ptr<replication_report_slot_c> slot) : _slot(std::move(slot)) {}
  void update_on_success(journal_event_c* event, uint64_t time) override { _slot->update_on_success(event, time); }
  void update_on_failure(journal_event_c*) override {}

 private:
  std::shared_ptr<replication_report_slot_c> _slot;
};

}  // namespace

journal_observer_c* replicator_c::_report_observer() { return _report_slot.get(); }

// The caller owns the result. _run calls _init_scenario_report before _init_replica, so the slot
// exists by then even when the report is off, and the forwarder then finds no report.
journal_observer_c* replicator_c::_new_report_observer() {
  return _report_slot ? new report_forwarder_c(_report_slot) : nullptr;
}

bool replicator_c::_failover_replica() {
  mtk_lock_c l(&conf_lock());
  return conf() && conf()->product() == VKF_PRODUCT_HA && conf()->get_failover_replica_index() == host_index();
}

// Every path returns true, since a run does not depend on its report. Whether one was started is
// told by _scenario_report_active alone.
bool replicator_c::_init_scenario_report() {
  ZKTR_ENTRY("replicator_c::_init_scenario_report");
  // Capture keeps the observers of the first Run: the slot is there from then on.
  if (!_report_slot) _report_slot = std::make_shared<replication_report_slot_c>();
  bool scheduling = false, detailed = false;
  report_conf_s facts;
  {
    mtk_lock_c l(&conf_lock());
    scenario_conf_c* c = conf();
    if (!c || c->config_mode() == VKF_MODE_ASSESSMENT) return true;
    if (!host_bool(*c, host_row::report_status, host_index())) return true;
    ZKTR_PRINT(TR_DEBUG, "report is on, sc id: %u.\n", scenario_id());
    if (!host_bool(*c, host_row::report_repl_report_status, host_index())) return true;
    ZKTR_PRINT(TR_DEBUG, "journal/replicator report is on, sc id: %u.\n", scenario_id());
    scheduling = c->is_scheduling_replication_mode();
    detailed = host_bool(*c, host_row::report_repl_report_detailed, host_index());
    // The facts are copied out under the lock, so that naming the hosts and opening the report
    // below need not hold it.
    if (!scheduling) facts = report_facts(*c, scenario_id(), host_index());
  }
  if (scheduling) {
    ZKTR_PRINT(TR_DEBUG, "Scheduling mode is on, journal report init chancel, sc id: %u.\n", scenario_id());
    return true;
  }
  for (auto& [h, f] : facts.hosts) f.name = host_name(h);
  // The report is written through the host's file calls.
  std::string dir = spool_dir(), host_dir;
  // When the path cannot be mapped, the spool directory is used as it stands.
  if (plat::map_engine_path(dir, &host_dir, false)) dir = host_dir;
  auto report = std::make_shared<replication_report_s>(std::move(facts), host_index(),
                                                       dynamic_cast<base_journal_stats_c*>(stats.get_journal_stats()),
                                                       dir, stats.get_timestamp());
  // Started before it is put into the slot, so no event reaches a report that failed to start or
  // is still starting.
  if (!report->report.init(detailed)) {
    // The run goes on without a report.
    ZKTR_PRINT(TR_ERROR, "Replication report of scenario %u cannot be started\n", scenario_id());
    return true;
  }
  _report_slot->set(std::move(report));
  _scenario_report_active = true;
  return true;
}

// Without an active report the user is notified. A missing report or an empty path from rotate
// gives false without a notification from here.
bool replicator_c::_rotate_report(bool closing) {
  ZKTR_ENTRY("replicator_c::_rotate_report");
  if (!_scenario_report_active) {
    _notify("ER01379", {});
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "rotate report called. sc id: %u, host: %d, closing %d.\n", scenario_id(),
             static_cast<int>(host_index()), int(closing));
  // This reference keeps the report alive through rotate even if the slot is emptied meanwhile.
  std::shared_ptr<replication_report_s> report = _report_slot ? _report_slot->get() : nullptr;
  if (!report) return false;
  std::string path;
  report->report.rotate(path, closing);
  if (path.empty()) return false;
  notifier_c::_inst().handle_report(static_cast<int32_t>(scenario_id()), host_index(), path, 1, nullptr);
  return true;
}

// With no active report there is nothing to close, which counts as success. A failed rotation is
// returned, but the slot and the flag are cleared all the same.
bool replicator_c::_clean_up_scenario_report() {
  if (!_scenario_report_active) return true;
  // Comes before the flag is cleared: _rotate_report refuses to work once it is false, and the
  // last report would not be handed to the notifier.
  const bool rotated = _rotate_report(true);
  if (_report_slot) _report_slot->set(nullptr);
  _scenario_report_active = false;
  return rotated;
}

// The result is true however the synchronisation goes.
bool replicator_c::_on_schedule_sync() {
  resynchronize(0, true, false, false);
  return true;
}

// Called with true when the rewriting begins and false when it ends. The end also undoes what
// on_start_sync_with_parent suspended.
void replicator_c::on_journal_bookmark(bool start) {
  ZKTR_ENTRY("replicator_c::on_journal_bookmark");
  // Undo journals are not kept for what a synchronisation rewrites.
  if (_journal_executor) start ? _journal_executor->stop_collecting_undo_log() : _journal_executor->start_collecting_undo_log();
  {
    mtk_lock_c l(&_lock);
    if (_sync_manager) _sync_manager->on_journal_bookmark(start);
  }
  // The start bookmark is done here. Tasks and is-alive checks resume only at the end, and only
  // while a configuration is loaded.
  if (start || !conf()) return;
  if (_backup_tasks) _backup_tasks->resume_tasks(true);
  // This replica's is-alive checks come back on their own.
  if (_failover_replica()) _send_own_command(z_cmd::start_is_alive, 'P', 0, true);
}

// Needs a later on_journal_bookmark(false), which resumes the tasks and, on the failover replica,
// the is-alive checks stopped here.
void replicator_c::on_start_sync_with_parent() {
  ZKTR_ENTRY("replicator_c::on_start_sync_with_parent");
  if (_backup_tasks) _backup_tasks->suspend_tasks(true);
  // No is-alive checks while the replica synchronises.
  if (_failover_replica()) _send_own_command(z_cmd::stop_is_alive, 'P', 0, true);
}

void replicator_c::_publish_integration_state(bool running) {
  ZKTR_ENTRY("replicator_c::_publish_integration_state");
  std::unique_ptr<stats_saver_ex_c> saver;
  {
    mtk_lock_c l(&conf_lock());
    // Either integration flag is enough. With neither set, or no configuration, saver stays null
    // and nothing is published.
    if (conf() && (scenario_bool(*conf(), scenario_row::keldrane_q5q_integrated) ||
                   scenario_bool(*conf(), scenario_row::vossmere_integrated)))
      saver = std::make_unique<stats_saver_ex_c>(conf(), host_index());
  }
  if (!saver) return;
  // Written outside the configuration's lock; failures are traced, and a root
  // directory that cannot take a state file has none.
  if (running) stats_saver_mgr_c::instance().create_lock(saver->scenario_id(), saver->root_dir());
  saver->set_state(host_index(), running);
}
