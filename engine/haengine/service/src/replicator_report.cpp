// The scenario's replication report, its scheduled synchronisation, the
// synchronisation bookmarks of a replica and the state published for the
// integrated products.
#include <memory>

#include "journal_svc/rep_journal_executor_i.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/replicator.h"
#include "service/scenario_subsystems.h"
#include "sync/rep_sync_manager.h"
#include "stats/stats_saver.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"

namespace {

constexpr uint32_t mode_assessment = 4;
constexpr uint32_t product_ha = 1;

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

bool replicator_c::_failover_replica() {
  mtk_lock_c l(&conf_lock());
  return conf() && conf()->product() == product_ha && conf()->get_failover_replica_index() == host_index();
}

bool replicator_c::_init_scenario_report() {
  ZKTR_ENTRY("replicator_c::_init_scenario_report");
  bool wanted = false, scheduling = false;
  {
    mtk_lock_c l(&conf_lock());
    scenario_conf_c* c = conf();
    if (!c || c->config_mode() == mode_assessment) return true;
    if (!host_bool(*c, host_row::report_status, host_index())) return true;
    ZKTR_PRINT(TR_DEBUG, "report is on, sc id: %u.\n", scenario_id());
    if (!host_bool(*c, host_row::report_repl_report_status, host_index())) return true;
    ZKTR_PRINT(TR_DEBUG, "journal/replicator report is on, sc id: %u.\n", scenario_id());
    scheduling = c->is_scheduling_replication_mode();
    wanted = !scheduling;
  }
  if (scheduling) {
    ZKTR_PRINT(TR_DEBUG, "Scheduling mode is on, journal report init chancel, sc id: %u.\n", scenario_id());
    return true;
  }
  // The report writer of the journal is not on this host: the run goes on without it.
  if (wanted) ZKTR_PRINT(TR_WARNING, "No replication report writer for scenario %u\n", scenario_id());
  return true;
}

bool replicator_c::_rotate_report(bool closing) {
  ZKTR_ENTRY("replicator_c::_rotate_report");
  if (!_scenario_report_active) {
    _notify("ER01379", {});
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "rotate report called. sc id: %u, host: %d, closing %d.\n", scenario_id(),
             static_cast<int>(host_index()), int(closing));
  return false;
}

bool replicator_c::_clean_up_scenario_report() {
  if (!_scenario_report_active) return true;
  const bool rotated = _rotate_report(true);
  _scenario_report_active = false;
  return rotated;
}

bool replicator_c::_on_schedule_sync() {
  resynchronize(0, true, false, false);
  return true;
}

void replicator_c::on_journal_bookmark(bool start) {
  ZKTR_ENTRY("replicator_c::on_journal_bookmark");
  // Undo journals are not kept for what a synchronisation rewrites.
  if (_journal_executor) start ? _journal_executor->stop_collecting_undo_log() : _journal_executor->start_collecting_undo_log();
  {
    mtk_lock_c l(&_lock);
    if (_sync_manager) _sync_manager->on_journal_bookmark(start);
  }
  if (start || !conf()) return;
  if (_backup_tasks) _backup_tasks->resume_tasks(false);
  // This replica's is-alive checks come back on their own.
  if (_failover_replica()) _send_own_command(z_cmd::start_is_alive, 'P', 0, true);
}

void replicator_c::on_start_sync_with_parent() {
  ZKTR_ENTRY("replicator_c::on_start_sync_with_parent");
  if (_backup_tasks) _backup_tasks->suspend_tasks(false);
  // No is-alive checks while the replica synchronises.
  if (_failover_replica()) _send_own_command(z_cmd::stop_is_alive, 'P', 0, true);
}

void replicator_c::_publish_integration_state(bool running) {
  ZKTR_ENTRY("replicator_c::_publish_integration_state");
  std::unique_ptr<stats_saver_ex_c> saver;
  {
    mtk_lock_c l(&conf_lock());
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
