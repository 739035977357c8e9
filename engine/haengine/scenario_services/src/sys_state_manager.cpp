#include "scenario_services/sys_state_manager.h"

#include <sys/stat.h>

#include <cstdio>

#include "mtk/thread.h"
#include "platform/volumes.h"
#include "replication/rep_spool.h"
#include "replication/scenario_context.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/week_scheduler.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "stats/sync_stats.h"
#include "tlog/zktr.h"
#include "transport/z_file.h"
#include "utl/digest.h"
#include "utl/file_manipulation.h"
#include "utl/message.h"
#include "utl/path.h"
#include "utl/stream.h"

namespace {

constexpr size_t spool_dir_limit = 4095;
constexpr const char* sync_finished_text = "Synchronization finished";

}  // namespace

// ---- monitors ------------------------------------------------------------------

rep_sys_state_thread_c::rep_sys_state_thread_c(rep_system_state_manager_c* manager)
    : _manager(manager), _mode(backup_monitor) {
  _thread = std::make_unique<mtk_thread_c>(&_thread_entry_function, this,
                                           "System State backup_state_monitor Thread", 0);
}

rep_sys_state_thread_c::rep_sys_state_thread_c(rep_system_state_manager_c* manager, restore_s request,
                                               const z_command_c& answer)
    : _manager(manager), _mode(restore_monitor), _request(std::move(request)),
      _answer(std::make_unique<z_command_c>(answer)) {
  _thread = std::make_unique<mtk_thread_c>(&_thread_entry_function, this,
                                           "System State restore_state_monitor Thread", 0);
}

rep_sys_state_thread_c::~rep_sys_state_thread_c() { join(); }

void rep_sys_state_thread_c::join() {
  ZKTR_ENTRY("rep_sys_state_thread_c::join");
  stop();
  if (_joined) return;
  _joined = true;
  const uint32_t sid = _manager->_scenario_id;
  const int hid = static_cast<int>(_manager->_host_index);
  bool gone = false;
  for (int i = 0; i < 5 && !gone; ++i) gone = _thread->wait(1000);
  if (gone) {
    ZKTR_PRINT(TR_LOG, "******* Tick [SID=%u, HID=%d] system state monitor thread exit successfully ****\n", sid, hid);
    return;
  }
  ZKTR_PRINT(TR_ERROR, "******* Tick [SID=%u, HID=%d] system state monitor thread fail to exit *******\n", sid, hid);
  // The thread still runs on this object: it stays until it ends.
  _thread->wait(UINT32_MAX);
}

bool rep_sys_state_thread_c::stop() {
  _stop_event.set();
  return true;
}

bool rep_sys_state_thread_c::ended() { return !_thread->alive(); }

void rep_sys_state_thread_c::_thread_entry_function(void* self) {
  ZKTR_ENTRY("rep_sys_state_thread_c::_thread_entry_function");
  auto* t = static_cast<rep_sys_state_thread_c*>(self);
  if (t->_mode == backup_monitor)
    t->_run();
  else if (t->_mode == restore_monitor)
    t->_run2();
  else
    ZKTR_PRINT(TR_ERROR, "Invalid data passed\n");
}

void rep_sys_state_thread_c::_tick_line(bool with_sync) {
  ZKTR_ENTRY("rep_sys_state_thread_c::_tick_line");
  int type = 0, state = 0;
  _manager->_delegate.sync_state(&type, &state);
  ZKTR_PRINT(TR_LOG, "******* Tick [SID=%u, HID=%d] (Scenario State [%s], Sync State [%s]) *******\n",
             _manager->_scenario_id, static_cast<int>(_manager->_host_index), "Running",
             with_sync && state == sync_stats_c::st_sync_finished ? sync_finished_text : "In progress");
}

void rep_sys_state_thread_c::_run() {
  ZKTR_ENTRY("rep_sys_state_thread_c::_run");
  system_state_delegate_i& s = _manager->_delegate;
  while (!_stop_event.signaled()) {
    if (s.is_running() && !s.out_of_band_sync()) {
      const uint32_t id = utl_n::generate_unique_id32();
      week_scheduler_c schedule;
      week_scheduler_runner_c* runner = _manager->_runner;
      if (_manager->_conf->get_scheduler(schedule, object_row::scheduler_sys_state, 0) && runner &&
          runner->add_scheduler(schedule, id, &_add_system_state_backup_task, this, true)) {
        _schedule_id = id;
        _manager->_notify("SR00498");
      } else {
        ZKTR_PRINT(TR_ERROR, "Unable to read system state snapshot schedule\n");
      }
      return;
    }
    ++_ticks;
    _stop_event.wait(tick_ms);
  }
}

void rep_sys_state_thread_c::_add_system_state_backup_task(void* self) {
  ZKTR_ENTRY("rep_sys_state_thread_c::_add_system_state_backup_task");
  auto* t = static_cast<rep_sys_state_thread_c*>(self);
  rep_system_state_manager_c* m = t->_manager;
  int type = 0, state = 0;
  if (!m->_delegate.is_running() || !m->_delegate.sync_state(&type, &state)) return;
  t->_tick_line(true);
  if (type != sync_stats_c::no_sync_type && state != sync_stats_c::st_sync_finished) {
    m->_notify("SR00497");
    return;
  }
  z_command_c command(z_cmd::save_system_state, 'P', 1);
  command.set_from_id(m->_host_index);
  command.data()->add_generic_value("SessionID", static_cast<unsigned int>(m->_delegate.current_session()));
  command.data()->add_generic_value("HostIndex",
                                    static_cast<unsigned long long>(m->_conf->first_child_host_index(m->_host_index)));
  ZKTR_PRINT(TR_LOG, "Sending command to take System State backup ...\n");
  m->_scenario.send_command(command);
}

void rep_sys_state_thread_c::_run2() {
  ZKTR_ENTRY("rep_sys_state_thread_c::_run2");
  system_state_delegate_i& s = _manager->_delegate;
  while (!_stop_event.signaled()) {
    int type = 0, state = 0;
    if (s.is_running() && s.sync_state(&type, &state)) {
      _tick_line(true);
      if (!s.out_of_band_sync() && (state == sync_stats_c::st_sync_finished || type == sync_stats_c::no_sync_type)) {
        const bool queued = _manager->_worker &&
                            _manager->_worker->add_system_state_task(
                                system_state_c::restore, _request.scenario_id, _request.session_id,
                                _request.host_index, _request.file_name.c_str(), _request.reboot,
                                _request.recovery_target.c_str(), _request.host_name.c_str(), nullptr, *_answer);
        if (!queued) ZKTR_PRINT(TR_ERROR, "System state restore task of scenario %u not queued\n", _request.scenario_id);
        return;
      }
    }
    ++_ticks;
    _stop_event.wait(tick_ms);
  }
}

// ---- manager -------------------------------------------------------------------

rep_system_state_manager_c::rep_system_state_manager_c(scenario_context_i& scenario, system_state_delegate_i& delegate,
                                                       scenario_conf_c* conf, system_state_c* worker,
                                                       week_scheduler_runner_c* runner)
    : _scenario(scenario), _delegate(delegate), _conf(conf), _host_index(scenario.host_index()),
      _scenario_id(scenario.scenario_id()), _worker(worker), _runner(runner) {}

rep_system_state_manager_c::~rep_system_state_manager_c() { _stop_system_state_protect(); }

void rep_system_state_manager_c::_notify(const char* id, const std::vector<std::string>& params) {
  _scenario.notify(id, params);
}

std::string rep_system_state_manager_c::_spool_file_name(int32_t kind, uint64_t id) {
  char buffer[path_n::max_path] = "";
  return _scenario.create_spool_file_name(kind, _scenario_id, id, buffer, 0) ? std::string(buffer) : std::string();
}

bool rep_system_state_manager_c::is_system_state_command(int32_t type) {
  return type == z_cmd::save_system_state || type == z_cmd::restore_system_state;
}

std::shared_ptr<system_state_snapshot_management_c> rep_system_state_manager_c::snapshots() {
  std::lock_guard<std::mutex> l(_lock);
  return _snapshots;
}

rep_sys_state_thread_c* rep_system_state_manager_c::monitor() {
  std::lock_guard<std::mutex> l(_lock);
  return _monitor.get();
}

bool rep_system_state_manager_c::_check_spool_config() {
  ZKTR_ENTRY("rep_system_state_manager_c::_check_spool_config");
  const std::string dir = _conf->host_text(host_row::sys_state_spool_directory, _host_index);
  if (dir.size() <= spool_dir_limit) return true;
  ZKTR_PRINT(TR_ERROR, "System state snapshot spool directory name length exceeds %d bytes for scenario %u host index %d.\n",
             int(spool_dir_limit), _scenario_id, int(_host_index));
  _notify("ER00637", {std::to_string(int(spool_dir_limit))});
  return false;
}

bool rep_system_state_manager_c::start_system_state_protect() {
  ZKTR_ENTRY("rep_system_state_manager_c::start_system_state_protect");
  if (_host_index == 1) {
    if (_conf->scenario_flag(scenario_row::system_state_protection)) {
      ZKTR_PRINT(TR_LOG, "Periodic System State Snapshot Enabled\n");
      std::lock_guard<std::mutex> l(_lock);
      _monitor = std::make_unique<rep_sys_state_thread_c>(this);
    }
    return true;
  }
  vkf_value_c mode;
  _conf->get_scenario_data(scenario_row::config_mode, mode);
  if (!mode.lookup_failed() && mode.as_int() == VKF_MODE_RECOVERY) return true;
  system_state_snapshots_c current(_scenario_id, _conf, _host_index);
  if (!current._create_spool_dir()) return false;
  // Files are taken only once protection runs: a temporary here is a killed
  // engine's (one of a previous run still arriving then fails its rename and
  // is sent again).
  current._remove_partial_files();
  const std::string prior_name = _spool_file_name(0, _host_index) + ".prior";
  std::string prior_host = prior_name;
  plat::map_engine_path(prior_name, &prior_host);
  struct stat st {};
  if (::stat(prior_host.c_str(), &st) == 0) {
    std::unique_ptr<scenario_conf_c> prior_conf(scenario_conf_c::load_scenario_from_file(prior_name.c_str(), nullptr, false));
    if (prior_conf) {
      system_state_snapshots_c prior(_scenario_id, prior_conf.get(), _host_index);
      if (!current.merge_prior_system_state(prior, zft_system_state) ||
          !current.merge_prior_system_state(prior, zft_dr_info))
        return false;
      for (int32_t kind : {zft_system_state, zft_dr_info})
        if (current.try_check_count_condition(kind)) {
          current._apply_count_condition(kind, false);
          current._version_dr_info_files();
        }
      if (file_manipulation_n::remove_path(prior_name.c_str()))
        ZKTR_PRINT(TR_LOG, "Deleted old scenario configuration file %s\n", prior_name.c_str());
      else
        ZKTR_PRINT(TR_WARNING, "Unable to remove old system state file %s\n", prior_name.c_str());
    } else {
      ZKTR_PRINT(TR_WARNING, "Unable to load prior scenario configuration file %s\n", prior_name.c_str());
    }
  }
  if (current.retain_snapshot()) {
    auto spool = std::make_shared<system_state_snapshots_c>(_scenario_id, _conf, _host_index);
    std::lock_guard<std::mutex> l(_lock);
    _snapshots = std::move(spool);
  }
  return true;
}

bool rep_system_state_manager_c::_stop_system_state_protect() {
  std::unique_ptr<rep_sys_state_thread_c> monitor;
  {
    std::lock_guard<std::mutex> l(_lock);
    monitor = std::move(_monitor);
    _snapshots.reset();
  }
  if (monitor) {
    // A backup monitor still running may register its schedule yet: its id
    // is read once the thread has ended, so no registration outlives it.
    monitor->join();
    if (monitor->schedule_id() && _runner) _runner->remove_scheduler(monitor->schedule_id());
    monitor.reset();
  }
  if (_worker) _worker->abort_system_state_task(_scenario_id);
  return true;
}

void rep_system_state_manager_c::on_receive_command(const z_command_c& command, std::unique_ptr<z_command_c>& answer) {
  ZKTR_ENTRY("rep_system_state_manager_c::on_receive_command");
  if (command.is_answer()) {
    answer.reset();
    return;
  }
  answer.reset(command.create_answer(command.from_id()));
  const bool save = command.get_type() == z_cmd::save_system_state;
  if (!save && command.get_type() != z_cmd::restore_system_state) {
    answer.reset();
    return;
  }
  if (!answer) {
    ZKTR_PRINT(TR_ERROR, "Answer command object missing, cannot continue with the command.\n");
    return;
  }
  // A refusal until the task is handed on.
  answer->data()->add_generic_value("Result", false);
  if (save)
    _on_command_save_system_state(command, answer);
  else
    _on_command_restore_system_state(command, answer);
}

void rep_system_state_manager_c::_missing_item(const char* name, const char* item, z_command_c& answer) {
  _notify("ER00091", {name, item});
  answer.data()->add_generic_value("State", 9);
}

bool rep_system_state_manager_c::_check_host_and_state(const char* name, uint64_t host_index, z_command_c& answer) {
  z_data_c* a = answer.data();
  auto refuse = [&](const char* id, const std::string& param, int state) {
    _notify(id, {param});
    a->add_generic_value("State", state);
    return false;
  };
  if (!_conf->has_host(host_index)) return refuse("ER00423", std::to_string(static_cast<unsigned long>(host_index)), 4);
  if (!_delegate.is_running()) return refuse("ER00170", name, 2);
  if (_host_index != 1) return refuse("ER00211", name, 3);
  return true;
}

void rep_system_state_manager_c::_on_command_save_system_state(const z_command_c& command,
                                                              std::unique_ptr<z_command_c>& answer) {
  ZKTR_ENTRY("rep_system_state_manager_c::_on_command_save_system_state");
  const char* name = "SaveSystemState";
  z_data_c* a = answer->data();
  z_data_c* d = const_cast<z_command_c&>(command).data();
  unsigned int session = 0;
  unsigned long long host = 0;
  if (!d || !d->get_generic_value("SessionID", session)) return _missing_item(name, "SessionID", *answer);
  a->add_generic_value("SessionID", session);
  if (!d->get_generic_value("HostIndex", host)) return _missing_item(name, "HostIndex", *answer);
  if (!_check_host_and_state(name, host, *answer)) return;
  const uint32_t unique = utl_n::generate_unique_id32();
  const std::string path = _spool_file_name(zft_system_state, unique),
                    dr_info = _spool_file_name(zft_dr_info, unique);
  if (_worker && _worker->add_system_state_task(system_state_c::backup, _scenario_id, session, host, path.c_str(),
                                                false, nullptr, nullptr, dr_info.c_str(), *answer)) {
    answer.reset();
    return;
  }
  a->add_generic_value("State", 10);
}

void rep_system_state_manager_c::_on_command_restore_system_state(const z_command_c& command,
                                                                 std::unique_ptr<z_command_c>& answer) {
  ZKTR_ENTRY("rep_system_state_manager_c::_on_command_restore_system_state");
  const char* name = "RestoreSystemState";
  z_data_c* d = const_cast<z_command_c&>(command).data();
  auto missing = [&](const char* item) { _missing_item(name, item, *answer); };
  utl_stream_c file, target;
  unsigned long long host = 0;
  bool reboot = false;
  if (!d || !d->get_generic_value("File", file) || !file.c_str() || !*file.c_str()) return missing("File");
  if (!d->get_generic_value("HostIndex", host)) return missing("HostIndex");
  if (!_check_host_and_state(name, host, *answer)) return;
  if (!d->get_generic_value("reboot_after_recvoery_system_state", reboot))
    return missing("reboot_after_recvoery_system_state");
  if (!d->get_generic_value("system_state_recovery_target_path", target) || !target.c_str() || !*target.c_str())
    return missing("system_state_recovery_target_path");
  z_file_c rest(zft_sys_state_rest, file.c_str(), 'R', host);
  z_data_c* v = rest.data();
  v->add_generic_value("ScenarioID", static_cast<unsigned int>(_scenario_id));
  v->add_generic_value("SessionID", static_cast<unsigned int>(_delegate.current_session()));
  v->add_generic_value("HostIndex", host);
  v->add_generic_value("reboot_after_recvoery_system_state", reboot);
  v->add_generic_value("system_state_recovery_target_path", target.c_str());
  v->add_generic_value("RestSysState", system_state_c::cmnd_answer_to_stream(*answer).c_str());
  if (!_scenario.send_file(rest)) {
    // Nothing reaches the replica: the requester hears of it now, not never.
    ZKTR_PRINT(TR_ERROR, "The system state restore request of scenario %u cannot be sent to host index %llu\n",
               _scenario_id, static_cast<unsigned long long>(host));
    answer->data()->add_generic_value("State", 10);
    return;
  }
  answer.reset();
}

void rep_system_state_manager_c::on_received_file(int32_t kind, z_data_c* values, spool_file_c* file) {
  ZKTR_ENTRY("rep_system_state_manager_c::on_received_file");
  bool keep = false;
  {
    std::lock_guard<std::mutex> l(_lock);
    if (kind == zft_system_state)
      keep = _snapshots && _snapshots->retain_snapshot();
    else if (kind == zft_dr_info)
      keep = _snapshots && _snapshots->retain_snapshot();
  }
  if (kind == zft_system_state && keep) keep = _on_system_state_file(values);
  if (kind == zft_sys_state_rest) keep = _on_sysstate_rest_file(values, file);
  if (!file) return;
  if (keep)
    file->release_do_not_delete_file();
  else
    file->release();
}

bool rep_system_state_manager_c::_on_system_state_file(z_data_c* values) {
  ZKTR_ENTRY("rep_system_state_manager_c::_on_system_state_file");
  unsigned int timestamp = 0;
  long long length = 0;
  if (!values || !values->get_generic_value("Timestamp", timestamp)) {
    _notify("ER00091", {"SaveSystemState", "Timestamp"});
    return false;
  }
  if (!values->get_generic_value("SystemStateSnapshotLength", length)) return false;
  // The spool's rules delete and rename files and notify: not under the lock.
  std::shared_ptr<system_state_snapshots_c> spool;
  {
    std::lock_guard<std::mutex> l(_lock);
    spool = _snapshots;
  }
  if (!spool) return false;
  spool->_apply_count_condition(zft_system_state, false);
  spool->_apply_disk_condition(0, zft_system_state);
  spool->_version_dr_info_files();
  _notify("IR00592");
  return true;
}

bool rep_system_state_manager_c::_on_sysstate_rest_file(z_data_c* values, spool_file_c* file) {
  ZKTR_ENTRY("rep_system_state_manager_c::_on_sysstate_rest_file");
  unsigned int scenario_id = 0, session = 0;
  unsigned long long host = 0;
  bool reboot = false;
  utl_stream_c target, text;
  const char* lacking = !values                                                         ? "ScenarioID"
                        : !values->get_generic_value("ScenarioID", scenario_id)         ? "ScenarioID"
                        : !values->get_generic_value("SessionID", session)              ? "SessionID"
                        : !values->get_generic_value("HostIndex", host)                 ? "HostIndex"
                        : !values->get_generic_value("reboot_after_recvoery_system_state", reboot)
                            ? "reboot_after_recvoery_system_state"
                        : !values->get_generic_value("system_state_recovery_target_path", target) || !target.c_str() ||
                                !*target.c_str()
                            ? "system_state_recovery_target_path"
                        : !values->get_generic_value("RestSysState", text) || !text.c_str() ? "RestSysState"
                                                                                              : nullptr;
  if (lacking) {
    ZKTR_PRINT(TR_ERROR, "Missing %s parameter\n", lacking);
    return false;
  }
  if (host != _host_index) {
    ZKTR_PRINT(TR_LOG, "This system state snapshot is not sent to me. Just pass it.\n");
    return false;
  }
  // Only a replica restores; the master's one monitor is its backup monitor,
  // whose schedule calls back into it.
  if (_host_index == 1) {
    ZKTR_PRINT(TR_ERROR, "A system state restore request reached the master of scenario %u: not taken\n", _scenario_id);
    return false;
  }
  z_command_c answer(z_cmd::restore_system_state, 'R', 1);
  if (!system_state_c::from_stream_cmnd_answer(text.c_str(), text.length(), answer)) {
    ZKTR_PRINT(TR_ERROR, "Couldn't create/unserialize command %s from stream %s\n", "RestoreSystemState",
               text.c_str());
    return false;
  }
  const std::string host_name = _conf->host_text(host_row::host, _host_index);
  if (host_name.empty()) {
    ZKTR_PRINT(TR_ERROR, "Couldn't get host name from configuration file sc_id = %u session_id = %u\n", scenario_id,
               session);
    return false;
  }
  ZKTR_PRINT(TR_LOG, "Boot system state monitor to wait for sync process finished\n");
  rep_sys_state_thread_c::restore_s request;
  request.scenario_id = scenario_id;
  request.session_id = session;
  request.host_index = host;
  request.file_name = file ? file->name() : std::string();
  request.reboot = reboot;
  request.recovery_target = target.c_str();
  request.host_name = host_name;
  std::unique_ptr<rep_sys_state_thread_c> previous;
  {
    std::lock_guard<std::mutex> l(_lock);
    // One monitor: a waiting earlier request gives way to this one.
    previous = std::move(_monitor);
    _monitor = std::make_unique<rep_sys_state_thread_c>(this, std::move(request), answer);
  }
  return true;
}
