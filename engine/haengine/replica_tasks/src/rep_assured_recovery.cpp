#include "replica_tasks/rep_assured_recovery.h"

#include <ctime>

#include "exchange/ex2k_info.h"
#include "haengine_notifier/notifier.h"
#include "platform/clock.h"
#include "replica_tasks/rep_backup_man.h"
#include "replica_tasks/sps_assured_recovery.h"
#include "replica_tasks/volume_snapshot_utl.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/cdp_stats.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/xml_tree.h"

namespace {

int64_t now() { return static_cast<int64_t>(plat::wall_now()); }

std::string script_param(const std::string& path, const std::string& args) { return " " + path + " " + args; }

std::string text_of(const message_c& m) { return m.text() ? m.text() : ""; }

// Hyper-V runs only its scripts; a file server has no services to start.
bool has_services(uint32_t app) {
  return app != rep_assured_recovery_c::app_hyper_v && app != rep_assured_recovery_c::app_file_server;
}

int64_t vm_alive_timeout_s() {
  cfg_value_c* v = cfg_find_value("VMIsAliveTimeout", nullptr);
  return v ? v->as_int64() : 30;
}

}  // namespace

rep_assured_recovery_c::rep_assured_recovery_c(scenario_conf_c* conf, uint64_t host_index, rep_backup_man_c* owner)
    : rep_backup_task_c(conf, host_index, type_ar, owner),
      _ar_stats(owner ? owner->ar_stats() : nullptr),
      _subsystems(owner && owner->ar_subsystems() ? owner->ar_subsystems() : &_absent) {}

rep_assured_recovery_c::~rep_assured_recovery_c() { stop(false); }

bool rep_assured_recovery_c::is_application_type(uint32_t application) {
  return (application >= 1 && application <= 10) || application == 12;
}

uint32_t rep_assured_recovery_c::_application() const { return _conf ? _conf->application() : app_file_server; }

std::string rep_assured_recovery_c::_app_name() const {
  const uint32_t app = _application();
  if (app > 49) return "";
  const char* name = vkf_enum_value_name(vkf_enum_index_of("Application"), app);
  return name ? name : "";
}

std::string rep_assured_recovery_c::_app_name_if_application() const {
  return is_application_type(_application()) ? _app_name() : std::string();
}

bool rep_assured_recovery_c::_host_bool(uint32_t row) const {
  return _conf && _conf->host_flag(row, _host_index);
}

std::string rep_assured_recovery_c::_host_text(uint32_t row) const {
  if (!_conf) return "";
  vkf_value_c v;
  _conf->get_host_data(row, _host_index, v);
  const char* t = v.lookup_failed() ? nullptr : v.as_text();
  return t ? t : "";
}

std::string rep_assured_recovery_c::_replica_host_name() const { return _host_text(host_row::host); }

std::string rep_assured_recovery_c::_data_address() const {
  std::string address = _host_text(host_row::data_ip);
  return address.empty() ? _host_text(host_row::ip) : address;
}

std::string rep_assured_recovery_c::p2v_vm_name(scenario_conf_c* conf, uint64_t host_index) {
  if (!conf) return "";
  vkf_value_c v;
  conf->get_host_data(host_row::virtual_machine_name, host_index, v);
  const char* name = v.lookup_failed() ? nullptr : v.as_text();
  if (name && *name) return std::string(name) + "_ar_" + std::to_string(host_index);
  vkf_value_c master;
  conf->get_host_data(host_row::host, 1, master);
  const char* m = master.lookup_failed() ? nullptr : master.as_text();
  return std::string(m ? m : "") + "_ar_1";
}

rep_backup_report_c::step_c* rep_assured_recovery_c::_add_step(rep_backup_report_c::step_c* parent,
                                                                const std::string& name, bool result) {
  if (!parent) return nullptr;
  rep_backup_report_c::step_c* step = parent->add_step(name.c_str(), result);
  step->time = now();
  return step;
}

rep_backup_report_c::step_c* rep_assured_recovery_c::_add_top_step(const std::string& name, bool result) {
  if (!_report) return nullptr;
  rep_backup_report_c::step_c* step = _report->add_step(name.c_str(), result);
  step->time = now();
  step->paragraph = true;
  return step;
}

bool rep_assured_recovery_c::_script_step(rep_backup_report_c::step_c* step, const std::string& path,
                                          const std::string& args, bool no_time_limit, const std::string& step_name) {
  const bool ok = _execute_script(path.c_str(), args.c_str(), no_time_limit);
  if (rep_backup_report_c::step_c* s = _add_step(step, step_name, ok)) s->add_param(script_param(path, args).c_str());
  return ok;
}

void rep_assured_recovery_c::_set_stats(int state, bool set_time) {
  if (!_ar_stats) return;
  ar_stats_c::values_s v = _ar_stats->values();
  if (state >= 0) v.state = static_cast<uint32_t>(state);
  if (set_time) v.time = now();
  _ar_stats->set_values(v);
}

bool rep_assured_recovery_c::stop(bool notify) {
  ZKTR_ENTRY("rep_assured_recovery_c::stop");
  mtk_plain_lock_c l(_lock);
  _cancel_event.set();
  _resume_event.set();
  if (notify)
    notifier_c::_inst().notify(static_cast<int32_t>(_scenario_id), _host_index,
                               message_c("IR00276") << _app_name_if_application().c_str() << "");
  return _end_running_script();
}

bool rep_assured_recovery_c::run(z_command_c* command) {
  ZKTR_ENTRY("rep_assured_recovery_c::run");
  ZKTR_PRINT(TR_NOTE, "Assured recovery task execution started.\n");
  bool automatic = false;
  if (command && command->data()) command->data()->get_generic_value("Auto", automatic);
  if (bool result; !_may_run(command, &result)) return result;
  const uint32_t app = _application();
  const std::string app_name = _app_name(), host = _replica_host_name();
  _set_stats(-1, true);
  if (_host_bool(host_row::report_assured_recovery_report_status)) {
    _report = std::make_unique<rep_backup_report_c>(automatic, _conf, _host_index);
    _report->start_time = now();
  }
  std::unique_ptr<z_command_c> answer(_create_answer_for_backup(command));
  bool test_succeeded = false, shadow_copy_ok = true, unmount_failed = false;

  if (!_mount_zkrw()) {
    // What stays of a partial cover needs the replica resynchronised.
    unmount_failed = _overlay_left;
    notify(message_c("ER00431") << host.c_str());
    _send_answer_for_backup(answer.get(), false);
    if (rep_backup_report_c::step_c* s = _add_top_step("", false)) s->paragraph = false;
  } else {
    _set_stats(0, false);
    rep_backup_report_c::step_c* start_step = _add_top_step(text_of(message_c("IR03105") << app_name.c_str()), false);
    const bool hosts_adjusted = _adjust_hosts();
    const bool started = _start_db(start_step);
    // The virtual machine a manual test leaves for its clean-up.
    std::string vm_record;
    if (!started) {
      notify(message_c("ER00349") << message_c(automatic ? "IG00391" : "IG00191").text()
                                   << _app_name_if_application().c_str() << host.c_str());
      notify(message_c("ER00431") << host.c_str());
      test_succeeded = false;
    } else {
      if (start_step) start_step->result = true;
      _set_stats(1, true);
      if (automatic) {
        test_succeeded = true;
        _run_auto_test(test_succeeded, _report.get());
      } else {
        std::string reason;
        if (app == app_full_system)
          test_succeeded = _run_p2v_test(false, reason, &vm_record);
        else if (app == app_hyper_v)
          test_succeeded = _run_hyperv_test(_host_index, false, reason, &vm_record);
        else
          test_succeeded = true;
        if (test_succeeded) {
          if (is_application_type(app))
            notify(message_c("SR00342") << host.c_str() << app_name.c_str());
          else
            notify(message_c("SR03024") << host.c_str());
        } else {
          notify(message_c("ER00431") << host.c_str());
        }
        ZKTR_PRINT(TR_NOTE, "Manual, waiting for Resume command.\n");
        _resume_event.wait(mtk_event_c::Infinite);
        if (app == app_full_system)
          test_succeeded = _run_p2v_clean_up(vm_record);
        else if (app == app_hyper_v)
          test_succeeded = _run_hyperv_clean_up(vm_record, _report.get());
        utl_stream_c user;
        if (command && command->data()) apply_cmd_user_name(*command->data(), user);
        notify(message_c("IR00276") << _app_name_if_application().c_str() << (user.c_str() ? user.c_str() : ""));
      }
    }
    // The stop phase and the overlay's removal run on every road out.
    rep_backup_report_c::step_c* stop_step = _add_top_step(text_of(message_c("IR03106") << app_name.c_str()), false);
    const bool stopped = _stop_db(stop_step);
    if (stop_step) stop_step->result = stopped;
    if (stopped) _set_stats(2, false);
    if (hosts_adjusted) _restore_hosts();
    unmount_failed = !_unmount_zkrw();

    if (automatic) {
      if (!test_succeeded || _cancelled()) {
        _send_answer_for_backup(answer.get(), false);
      } else {
        const bool offline = _host_bool(host_row::offline_script_status);
        std::string offline_args;
        if (_host_bool(host_row::assured_recovery_obj_shadow_copy)) {
          shadow_copy_ok = _take_shadow_copy(answer.get(), offline ? &offline_args : nullptr);
          _send_answer_for_backup(answer.get(), shadow_copy_ok);
        }
        if (offline) {
          if (!shadow_copy_ok) offline_args.clear();
          const std::string path = _host_text(host_row::offline_script_path);
          const std::string args = _host_text(host_row::offline_script_args);
          if (!path.empty() && !args.empty()) offline_args += " " + args;
          const bool ok = _execute_script(path.c_str(), offline_args.c_str(), false);
          if (rep_backup_report_c::step_c* s = _add_top_step(text_of(message_c("IR03110")), ok))
            s->add_param(script_param(path, offline_args).c_str());
        }
      }
    }
  }
  answer.reset();
  if (_ar_stats) {
    ar_stats_c::values_s v = _ar_stats->values();
    v.time = now();
    v.second = test_succeeded ? 0 : 1;
    _ar_stats->set_values(v);
  }
  _notify_finish(unmount_failed);
  if (_report) {
    _report->finish_time = now();
    if (!_cancelled()) {
      std::string path;
      if (_report->save(_get_spool_dir(), &path))
        file_ar_report(static_cast<int32_t>(_scenario_id), _host_index, path, test_succeeded);
    }
    _report.reset();
  }
  if (_owner) _owner->on_finished_task(command, unmount_failed, test_succeeded);
  return !unmount_failed && shadow_copy_ok;
}

bool rep_assured_recovery_c::_take_shadow_copy(z_command_c* answer, std::string* offline_args) {
  ZKTR_ENTRY("rep_assured_recovery_c::_take_shadow_copy");
  rep_backup_report_c::step_c* step = _add_top_step(text_of(message_c("IR03111")), false);
  string_list_c names;
  // The volumes mounted inside a root directory hold its data too.
  volume_snapshot_utl_c::get_vol_name_lst(_conf, _host_index, names, true);
  std::vector<std::string> volumes;
  for (const char* v = names.first_string(); v; v = names.next_string()) {
    ZKTR_PRINT(TR_DEBUG, "adding voume/drive to vss snapshot %s\n", v);
    volumes.emplace_back(v);
  }
  std::string storage = _host_text(host_row::storage);
  if (storage.empty()) {
    string_list_c drives;
    volume_snapshot_utl_c::get_drv_lst(_conf, _host_index, drives);
    if (const char* first = drives.first_string()) storage = first;
  }
  vkf_value_c size, keep;
  _conf->get_host_data(host_row::storage_size, _host_index, size);
  _conf->get_host_data(host_row::number, _host_index, keep);
  snapshot_list_t taken;
  const bool ok = take_task_snapshot(this, _owner ? &_owner->snapshot_manager : nullptr, offline_args,
                                     answer ? answer->data() : nullptr, volumes, storage,
                                     size.lookup_failed() ? 0 : size.as_uint64(), keep.lookup_failed() ? 0 : keep.as_uint(),
                                     name_by_task(type_ar), type_ar, taken);
  if (step) {
    step->result = ok;
    if (ok) {
      for (const auto& [drive, id] : taken) {
        step->add_result_data("drive", drive.c_str());
        step->add_result_data("id", id.c_str());
      }
      step->inline_result = false;
    }
  }
  return ok;
}

bool rep_assured_recovery_c::_switch_services(bool start, rep_backup_report_c::step_c* step) {
  const uint32_t app = _application();
  const std::string app_name = _app_name();
  const bool full = app == app_full_system;
  if (!full) notify(message_c(start ? "IR00301" : "IR00308") << app_name.c_str());
  const bool ok = start ? _subsystems->start_service_with_mount(app, _conf, _host_index, _data_address())
                        : _subsystems->stop_services(app, _conf, _host_index, _data_address());
  const char* outcome = start ? (ok ? "IR00304" : "ER00303") : (ok ? "IR00312" : "ER00310");
  if (!full) notify(message_c(outcome) << app_name.c_str());
  _add_step(step, text_of(message_c(start ? "IR03108" : "IR03109")), ok);
  return ok;
}

bool rep_assured_recovery_c::_start_db(rep_backup_report_c::step_c* step) {
  ZKTR_ENTRY("rep_assured_recovery_c::_start_db");
  ZKTR_PRINT(TR_NOTE, "Starting %s\n", _app_name().c_str());
  bool result = true;
  if (_host_bool(host_row::assured_recovery_obj_automatic_start_db) && has_services(_application()))
    result = _switch_services(true, step);
  if (result && _host_bool(host_row::ar_start_db_script_status)) {
    const std::string path = _host_text(host_row::ar_start_db_script_path);
    if (!path.empty())
      result = _script_step(step, path, _host_text(host_row::ar_start_db_script_args), false,
                            text_of(message_c("IR03110")));
  }
  if (result) _post_start_db();
  return result;
}

bool rep_assured_recovery_c::_stop_db(rep_backup_report_c::step_c* step) {
  ZKTR_ENTRY("rep_assured_recovery_c::_stop_db");
  ZKTR_PRINT(TR_NOTE, "Stopping %s\n", _app_name().c_str());
  bool result = true;
  if (_host_bool(host_row::assured_recovery_obj_automatic_stop_db) && has_services(_application()) &&
      !_switch_services(false, step))
    return false;
  if (_host_bool(host_row::ar_stop_db_script_status))
    result = _script_step(step, _host_text(host_row::ar_stop_db_script_path),
                          _host_text(host_row::ar_stop_db_script_args), false, text_of(message_c("IR03110")));
  if (result) _post_stop_db();
  return result;
}

void rep_assured_recovery_c::_post_start_db() {
  const size_t n = _subsystems->checked_db_instances(_conf);
  for (size_t i = 0; i < (n ? n : 1); ++i) _subsystems->post_db_start_on_repl(_conf, _host_index);
}

void rep_assured_recovery_c::_post_stop_db() {
  const size_t n = _subsystems->checked_db_instances(_conf);
  for (size_t i = 0; i < (n ? n : 1); ++i) _subsystems->post_db_stop_on_repl(_conf, _host_index);
}

namespace {

std::string scenario_text_of(scenario_conf_c* conf, uint32_t row) {
  vkf_value_c v;
  conf->get_scenario_data(row, v);
  const char* t = v.lookup_failed() ? nullptr : v.as_text();
  return t ? t : "";
}

// The host part of a name that has a domain; empty for a name without one.
std::string host_part(const std::string& name) {
  const size_t dot = name.find('.');
  return dot == std::string::npos || dot == 0 ? std::string() : name.substr(0, dot);
}

}  // namespace

bool rep_assured_recovery_c::_adjust_hosts() {
  ZKTR_ENTRY("rep_assured_recovery_c::_adjust_hosts");
  const uint32_t app = _application();
  if ((app != app_exchange && app != app_sql) || !_subsystems->is_cluster()) return false;
  if (_conf->scenario_flag(scenario_row::is_forward)) return false;
  const std::string master = scenario_text_of(_conf, scenario_row::switchover_master_fq_name);
  ZKTR_PRINT(TR_NOTE, "During Exchange BK AR, host(%s) information is re-direction.", master.c_str());
  if (_subsystems->update_hosts_file(master, _data_address())) return true;
  ZKTR_PRINT(TR_ERROR, "During Exchange BK AR, failed to adjust hosts information");
  return false;
}

bool rep_assured_recovery_c::_restore_hosts() {
  ZKTR_ENTRY("rep_assured_recovery_c::_restore_hosts");
  bool result = false;
  if (_application() == app_exchange) {
    const std::string source = host_part(scenario_text_of(_conf, scenario_row::switchover_master_fq_name));
    const std::string target = host_part(scenario_text_of(_conf, scenario_row::switchover_replica_fq_name));
    std::unique_ptr<ex2k_ad_info_c> source_info, target_info;
    if (source.empty() || target.empty()) {
      ZKTR_PRINT(TR_ERROR, "Unable to get hosts name information.\n");
    } else if (!(source_info = _subsystems->ex2k_ad_info(source))) {
      ZKTR_PRINT(TR_ERROR, "Unable to get source(%s) information.\n", source.c_str());
    } else if (!(target_info = _subsystems->ex2k_ad_info(target))) {
      ZKTR_PRINT(TR_ERROR, "Unable to get target(%s) information.\n", target.c_str());
    } else if (_subsystems->switch_exch_spn(*source_info, *target_info)) {
      ZKTR_PRINT(TR_NOTE, "Successfully switch SPN(%s->%s)\n", source.c_str(), target.c_str());
      result = true;
    }
  }
  _subsystems->restore_hosts_file();
  return result;
}

void rep_assured_recovery_c::_notify_finish(bool unmount_failed) {
  if (unmount_failed) notify("SR00159");
  notify(message_c("SR00392") << _app_name().c_str() << _replica_host_name().c_str());
}

// ===== the test procedures

void rep_assured_recovery_c::_run_auto_test(bool& result, rep_backup_report_c* report) {
  ZKTR_ENTRY("rep_assured_recovery_c::_run_auto_test");
  const uint32_t app = _application();
  const std::string app_name = _app_name(), host = _replica_host_name();
  const bool test_db = app == app_full_system ? true
                       : is_application_type(app)
                           ? _host_bool(host_row::assured_recovery_obj_automatic_db_test)
                           : false;
  rep_backup_report_c::step_c* step =
      report ? _add_top_step(text_of(message_c("IR03107") << app_name.c_str()), false) : nullptr;
  bool tested = false;
  std::string reason;
  if (test_db) {
    result = _subsystems->is_alive(app, _conf, _data_address(), reason);
    if (result || app == app_hyper_v) _run_application_test(result, reason);
    if (!result)
      notify(message_c("ER00372") << app_name.c_str()
                                   << (reason.empty() ? text_of(message_c("IG00387")) : reason).c_str());
    tested = true;
  }
  if (result && _host_bool(host_row::ar_test_db_script_status)) {
    result = _script_step(step, _host_text(host_row::ar_test_db_script_path),
                          _host_text(host_row::ar_test_db_script_args), false, text_of(message_c("IR03110")));
    tested = true;
  }
  if (result && _host_bool(host_row::online_script_status)) {
    _script_step(step, _host_text(host_row::online_script_path), _host_text(host_row::online_script_args), true,
                 "Action on successful " + app_name + " test: " + text_of(message_c("IR03110")));
  }
  if (step) step->result = result;
  if (tested) notify(message_c(result ? "SR00389" : "ER00388") << app_name.c_str() << host.c_str());
}

void rep_assured_recovery_c::_run_application_test(bool& result, std::string& reason) {
  ZKTR_ENTRY("rep_assured_recovery_c::_run_application_test");
  result = true;
  switch (_application()) {
    case app_hyper_v:
      result = _run_hyperv_test(_host_index, true, reason, nullptr);
      break;
    case app_share_point: {
      sps_assured_recovery_c test(_subsystems);
      vkf_value_c master;
      _conf->get_host_data(host_row::host, 1, master);
      const char* m = master.lookup_failed() ? nullptr : master.as_text();
      sps_test_params_s params{m ? m : "", sps_test_params_s::service_state};
      std::string error;
      result = test.init(params) && test.run_test(error);
      if (!result) {
        reason += error.empty() ? text_of(message_c("ER00597")) : error;
        ZKTR_PRINT(TR_ERROR, "AR Testing for application [SharePoint] failed. Reason: %s\n", error.c_str());
      }
      break;
    }
    case app_full_system:
      result = _run_p2v_test(true, reason, nullptr);
      break;
    default:
      break;
  }
}

std::unique_ptr<p2v_ar_controller_i> rep_assured_recovery_c::_p2v_controller() {
  ZKTR_ENTRY("rep_assured_recovery_c::_p2v_controller");
  std::string folder;
  if (!_subsystems->get_p2v_vm_folder(_conf, folder)) return nullptr;
  std::unique_ptr<p2v_ar_controller_i> controller =
      _subsystems->new_p2v_controller(std::to_string(_scenario_id), _host_index, folder);
  if (!controller) ZKTR_PRINT(TR_ERROR, "build P2V HA controller failed!\n");
  return controller;
}

bool rep_assured_recovery_c::_run_p2v_test(bool automatic, std::string& reason, std::string* snapshot) {
  ZKTR_ENTRY("rep_assured_recovery_c::_run_p2v_test");
  const std::string vm = p2v_vm_name(_conf, _host_index);
  vkf_value_c cpus, memory;
  _conf->get_host_data(host_row::cpu_info, _host_index, cpus);
  _conf->get_host_data(host_row::memory_info, _host_index, memory);
  std::unique_ptr<p2v_ar_controller_i> controller = _p2v_controller();
  if (!controller) return false;
  const uint16_t cpu_count = cpus.lookup_failed() ? 0 : static_cast<uint16_t>(cpus.as_uint());
  const uint64_t mem = memory.lookup_failed() ? 0 : memory.as_uint64();
  std::string own;
  // "Resume" or a stop of the task ends an automatic test where it stands; a
  // manual one keeps its machine for the clean-up after "Resume".
  mtk_event_c* stop = automatic ? &_resume_event : nullptr;
  if (!controller->do_operation(cpu_count, mem, vm, automatic, stop, automatic ? &own : snapshot)) {
    const std::string error = controller->last_error_message();
    ZKTR_PRINT(TR_ERROR, "AR Testing failed: %s\n", error.c_str());
    reason += error;
    return false;
  }
  const bool alive = controller->check_vm_is_alive(vm, stop);
  if (automatic) {
    if (!alive) {
      ZKTR_PRINT(TR_NOTE, "The VM is not alive for automatic AR.");
      reason += text_of(message_c("WR03113") << std::to_string(vm_alive_timeout_s()).c_str());
    }
    if (!controller->do_ar_cleanup(own)) {
      ZKTR_PRINT(TR_ERROR, "do ar cleanup failed!\n");
      return false;
    }
    return alive;
  }
  if (!alive) {
    ZKTR_PRINT(TR_NOTE, "The VM is not alive for manual AR, need user manual check.");
    reason += text_of(message_c("WR03110"));
    notify("WR03110");
  }
  return true;
}

bool rep_assured_recovery_c::_run_p2v_clean_up(const std::string& snapshot) {
  ZKTR_ENTRY("rep_assured_recovery_c::_run_p2v_clean_up");
  std::unique_ptr<p2v_ar_controller_i> controller = _p2v_controller();
  if (!controller) return false;
  if (!controller->do_ar_cleanup(snapshot)) {
    ZKTR_PRINT(TR_ERROR, "do ar cleanup failed!\n");
    return false;
  }
  return true;
}

bool rep_assured_recovery_c::_run_hyperv_test(uint64_t host_index, bool automatic, std::string& reason,
                                              std::string* vm) {
  ZKTR_ENTRY("rep_assured_recovery_c::_run_hyperv_test");
  if (_subsystems->hyperv_do_ar(_conf, automatic, vm, host_index)) return true;
  reason += text_of(message_c("ER00597"));
  ZKTR_PRINT(TR_ERROR, "AR Testing for application [HyperV] failed. Reason: %s\n", reason.c_str());
  return false;
}

bool rep_assured_recovery_c::_run_hyperv_clean_up(const std::string& vm, rep_backup_report_c* report) {
  ZKTR_ENTRY("rep_assured_recovery_c::_run_hyperv_clean_up");
  if (_subsystems->hyperv_do_ar_cleanup(vm)) return true;
  if (report) _add_top_step(text_of(message_c("IR03107") << _app_name().c_str()), false);
  ZKTR_PRINT(TR_ERROR, "do ar cleanup failed!");
  return false;
}
