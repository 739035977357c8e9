#include "scenario_services/sps_iis_config.h"

#include <algorithm>

#include "mtk/thread.h"
#include "scenario_conf/week_scheduler.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "tlog/zktr.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/file_manipulation.h"

// ===== the engine-wide task configurations and runs

void rep_sps_iis_config_c::add_task_config(const sps_iis_task_config_s& config) {
  mtk_lock_c l(&_lock);
  for (auto& t : _tasks)
    if (t.scenario_id == config.scenario_id) {
      t = config;
      return;
    }
  _tasks.push_back(config);
}

bool rep_sps_iis_config_c::get_task_config(uint32_t scenario_id, sps_iis_task_config_s* out) {
  mtk_lock_c l(&_lock);
  for (const auto& t : _tasks)
    if (t.scenario_id == scenario_id) {
      *out = t;
      return true;
    }
  return false;
}

void rep_sps_iis_config_c::remove_task_config(uint32_t scenario_id) {
  mtk_lock_c l(&_lock);
  _tasks.erase(std::remove_if(_tasks.begin(), _tasks.end(),
                              [&](const sps_iis_task_config_s& t) { return t.scenario_id == scenario_id; }),
               _tasks.end());
}

uint32_t rep_sps_iis_config_c::get_sync_period() {
  cfg_value_c* v = cfg_find_value("SpsIisConfigSyncPeriod", nullptr);
  return v ? v->as_uint() : default_period_min;
}

void rep_sps_iis_config_c::add_sps_iis_config_replication_task(uint32_t scenario_id) {
  ZKTR_ENTRY("rep_sps_iis_config_c::add_sps_iis_config_replication_task");
  if (scenario_id == _running_backup.load()) {
    ZKTR_PRINT(TR_DEBUG, "Another backup task of SPS CONFIG for scenario [%u] is in progress. \n", scenario_id);
    return;
  }
  ZKTR_PRINT(TR_DEBUG, "Starting a backup task of SPS CONFIG for scenario [%u].\n", scenario_id);
  if (_env) _env->browse_farm_info();
  do_sps_iis_config_replication(scenario_id);
}

void rep_sps_iis_config_c::do_sps_iis_config_replication(uint32_t scenario_id) {
  ZKTR_ENTRY("rep_sps_iis_config_c::do_sps_iis_config_replication");
  sps_iis_task_config_s task;
  if (!_env || !get_task_config(scenario_id, &task)) return;
  if (_env->registered_operation(scenario_id, switch_over_key) == add_ha_resources) {
    ZKTR_PRINT(TR_DEBUG, "Skip backup SPS configuration during switchover\n");
    return;
  }
  _running_backup.store(scenario_id);
  std::unique_ptr<sps_config_mng_i> manager = _env->new_sps_config_mng(scenario_id);
  uint64_t timestamp = 0;
  if (manager && manager->initialize(&timestamp)) {
    std::vector<std::string> saved;
    std::string path;
    if (manager->backup_config(saved) && manager->compress(&path) &&
        !_send_iis_config(path, scenario_id, timestamp)) {
      ZKTR_PRINT(TR_ERROR, "Failed to add SPS CONFIG file [%s] to send.\n", path.c_str());
      file_manipulation_n::remove_path(path.c_str());
    }
    for (const std::string& replica : task.replica_hosts)
      manager->add_alternate_access_mappings(task.master_host, replica);
  } else if (!manager) {
    ZKTR_PRINT(TR_DEBUG, "No SharePoint configuration manager on this host: nothing is backed up\n");
  }
  manager.reset();
  _running_backup.store(0);
}

bool rep_sps_iis_config_c::_send_iis_config(const std::string& path, uint32_t scenario_id, uint64_t timestamp) {
  if (path.empty() || !file_manipulation_n::if_exists(path.c_str())) return false;
  z_file_c file(15, path.c_str(), 'A', 0);
  file.data()->add_generic_value("sps_iis_config_file_key", static_cast<unsigned long long>(timestamp));
  return _env && _env->send_file_to_replicator(file, scenario_id);
}

bool rep_sps_iis_config_c::on_received_package(bool iis, uint32_t scenario_id, const std::string& path,
                                               uint64_t stamp) {
  ZKTR_ENTRY("rep_sps_iis_config_c::on_received_package");
  std::string dir;
  uint64_t last = 0;
  if (!_env || !_env->restore_dir(iis, scenario_id, &dir, &last)) return false;
  ZKTR_PRINT(TR_DEBUG, "%s CONFIG of scenario %u : received timestamp [%llu], local latest timestamp [%llu].\n",
             iis ? "IIS" : "SPS", scenario_id, static_cast<unsigned long long>(stamp),
             static_cast<unsigned long long>(last));
  bool kept = false;
  if (last == 0 || last < stamp) {
    // The stored name is made of numbers only, never of the sender's name.
    auto stored = [&](uint64_t s) { return dir + "/" + std::to_string(scenario_id) + "_" + std::to_string(s) + ".zkgz"; };
    kept = file_manipulation_n::copy_file(path.c_str(), stored(stamp).c_str());
    if (!kept) ZKTR_PRINT(TR_ERROR, "Cannot keep %s as %s\n", path.c_str(), stored(stamp).c_str());
    if (kept && last != 0 && file_manipulation_n::if_exists(stored(last).c_str()))
      file_manipulation_n::remove_path(stored(last).c_str());
  }
  if (iis) _env->restore_iis_config(scenario_id);
  return kept;
}

// ===== the scenario's handler

rep_sps_iis_config_scheduler_handler::rep_sps_iis_config_scheduler_handler(rep_sps_iis_config_c& config,
                                                                           uint32_t scenario_id)
    : _config(config), _scenario_id(scenario_id) {
  register_scheduler();
}

rep_sps_iis_config_scheduler_handler::~rep_sps_iis_config_scheduler_handler() {
  // The thread ends first: it cannot register a schedule after the removal.
  stop();
  if (_thread) {
    _thread->wait(static_cast<uint32_t>(mtk_event_c::Infinite));
    delete _thread;
  }
  unregister_scheduler();
}

void rep_sps_iis_config_scheduler_handler::register_scheduler() {
  ZKTR_ENTRY("rep_sps_iis_config_scheduler_handler::register_scheduler");
  if (_thread) {
    ZKTR_PRINT(TR_WARNING, "register_scheduler thread already existed\n");
    return;
  }
  _stop.reset();
  const std::string name = "SPS_CONFIG_REPL [" + std::to_string(_scenario_id) + "]";
  _thread = new mtk_thread_c(_thread_entry_function, this, name.c_str(), 0);
}

void rep_sps_iis_config_scheduler_handler::unregister_scheduler() {
  const uint32_t id = _scheduler_id.exchange(0);
  week_scheduler_runner_c* runner = _config.env() ? _config.env()->runner() : nullptr;
  if (id && runner) runner->remove_scheduler(id);
}

bool rep_sps_iis_config_scheduler_handler::started_up() { return _ended.load(); }

void rep_sps_iis_config_scheduler_handler::_thread_entry_function(void* self) {
  auto* h = static_cast<rep_sps_iis_config_scheduler_handler*>(self);
  h->_run();
  h->_ended.store(true);
}

void rep_sps_iis_config_scheduler_handler::_on_schedule(void* self) {
  auto* h = static_cast<rep_sps_iis_config_scheduler_handler*>(self);
  h->_config.add_sps_iis_config_replication_task(h->_scenario_id);
}

void rep_sps_iis_config_scheduler_handler::_run() {
  ZKTR_ENTRY("rep_sps_iis_config_scheduler_handler::_run");
  sps_iis_config_env_i* env = _config.env();
  while (!_stop.signaled()) {
    if (!env || !env->master_running(_scenario_id)) {
      _stop.wait(1000);
      continue;
    }
    env->browse_farm_info();
    const uint32_t period = rep_sps_iis_config_c::get_sync_period();
    ZKTR_PRINT(TR_DEBUG, "Time interval of scheduler period for SPS CONFIG REPLICATION is [%d] minutes.\n",
               static_cast<int>(period));
    if (period != 0) {
      _config.do_sps_iis_config_replication(_scenario_id);
      week_scheduler_c schedule;
      schedule.add_periodic_times(week_scheduler_c::day_s(0, 0, 0, 0), static_cast<uint64_t>(period) * 60);
      ZKTR_PRINT(TR_DEBUG, "Add the SPS CONFIG replication scheduler for scenario %u\n", _scenario_id);
      uint32_t id = 0;
      uint64_t unused = 0;
      utl_n::generate_unique_id(&id, &unused);
      week_scheduler_runner_c* runner = env->runner();
      if (runner && runner->add_scheduler(schedule, id, _on_schedule, this, true)) _scheduler_id.store(id);
    }
    _stop.set();
  }
}
