// IIS configuration replication of a scenario object: its monitor for the
// run, the observer it hands to the journal executor, and the dump and apply
// the synchronisation and the rewind ask for.
#include <memory>
#include <vector>

#include "application_discovery/iis_meta_stat.h"
#include "journal/journal_neighbours.h"
#include "journal_svc/rep_journal_executor_i.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_services/rep_iis_meta_mon.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "stats/sync_stats.h"
#include "tlog/zktr.h"

namespace {

// The monitor's delegate: the scenario object's journal executor and the
// engine's other scenarios.
class replicator_iis_delegate_c : public iis_meta_delegate_i {
 public:
  explicit replicator_iis_delegate_c(replicator_c& scenario) : _scenario(scenario) {}
  void add_iis_meta_observer(journal_observer_c* observer) override { _scenario.add_iis_meta_observer(observer); }
  std::vector<other_state_s> other_meta_states() override {
    struct walk_s {
      replicator_c* self;
      std::vector<std::shared_ptr<rep_iis_meta_mon_c>> monitors;
      std::vector<uint32_t> ids;
    } walk{&_scenario, {}, {}};
    replicators_repository_c* repository = engine_env().repository;
    if (repository)
      repository->find_if(
          [](replicator_c* r, void* data) {
            auto* w = static_cast<walk_s*>(data);
            if (r == w->self || r->host_index() == 1 || !r->conf() || r->conf() == w->self->conf()) return false;
            if (std::shared_ptr<rep_iis_meta_mon_c> m = r->iis_meta_monitor()) {
              w->monitors.push_back(std::move(m));
              w->ids.push_back(r->scenario_id());
            }
            return false;
          },
          &walk);
    // Each copy takes only that monitor's lock.
    std::vector<other_state_s> out;
    for (size_t i = 0; i < walk.monitors.size(); ++i)
      out.push_back({walk.ids[i], std::unique_ptr<iis_meta_stat_c>(walk.monitors[i]->get_meta_stat_copy())});
    return out;
  }

 private:
  replicator_c& _scenario;
};

}  // namespace

std::shared_ptr<rep_iis_meta_mon_c> replicator_c::iis_meta_monitor() {
  mtk_lock_c l(&_iis_lock);
  return _iis_meta_app;
}

bool replicator_c::_init_iis_config_replication() {
  ZKTR_ENTRY("replicator_c::_init_iis_config_replication");
  if (!conf()) {
    ZKTR_PRINT(TR_ERROR, "Scenario configuration error.\n");
    return false;
  }
  _terminate_iis_config_replication();
  if (!_iis_link) _iis_link = std::make_unique<replicator_iis_delegate_c>(*this);
  std::shared_ptr<rep_iis_meta_mon_c> monitor = rep_iis_meta_mon_c::start_iis_meta_mon(*this, *_iis_link);
  mtk_lock_c l(&_iis_lock);
  _iis_meta_app = std::move(monitor);
  return _iis_meta_app != nullptr;
}

void replicator_c::_terminate_iis_config_replication() {
  ZKTR_ENTRY("replicator_c::_terminate_iis_config_replication");
  if (!conf()) {
    ZKTR_PRINT(TR_ERROR, "Scenario configuration error.\n");
    return;
  }
  std::shared_ptr<rep_iis_meta_mon_c> monitor;
  {
    mtk_lock_c l(&_iis_lock);
    monitor.swap(_iis_meta_app);
  }
  // Freed outside the lock: its thread may be in an apply that reads other scenarios.
  rep_iis_meta_mon_c::stop_iis_meta_mon(monitor);
}

void replicator_c::add_iis_meta_observer(journal_observer_c* observer) {
  std::unique_ptr<journal_observer_c> owned(observer);
  if (_journal_executor && owned) _journal_executor->add_and_manage_observer(owned.release());
}

bool replicator_c::dump_iis_meta(int mode) {
  ZKTR_ENTRY("replicator_c::dump_iis_meta");
  std::shared_ptr<rep_iis_meta_mon_c> monitor = iis_meta_monitor();
  auto* dump = dynamic_cast<rep_iis_meta_dump_c*>(monitor.get());
  if (!dump) {
    ZKTR_PRINT(TR_ERROR, "IIS configuration monitor is not initialized.\n");
    return false;
  }
  return dump->dump_iis_meta(mode != 0);
}

bool replicator_c::apply_iis_meta() {
  ZKTR_ENTRY("replicator_c::apply_iis_meta");
  std::shared_ptr<rep_iis_meta_mon_c> monitor = iis_meta_monitor();
  auto* app = dynamic_cast<rep_iis_meta_app_c*>(monitor.get());
  if (!app) {
    ZKTR_PRINT(TR_ERROR, "IIS configuration monitor is not initialized.\n");
    return false;
  }
  if (!app->make_copy()) {
    ZKTR_PRINT(TR_ERROR, "Failed to backup the meta file.\n");
    return false;
  }
  return app->do_apply_iis_meta();
}

bool replicator_c::_is_iis_scenario() { return rep_iis_meta_mon_c::replicates_iis_configuration(conf()); }

bool replicator_c::_prepare_application_for_sync() {
  if (!_is_iis_scenario() || !is_master() || dump_iis_meta(0)) return true;
  _notify("ER01501", {});
  return false;
}

void replicator_c::_on_iis_sync_state(int32_t to) {
  if (!_is_iis_scenario() || is_master()) return;
  if (to == sync_stats_c::st_sync_finished && !apply_iis_meta()) _notify("ER01502", {});
}
