// The start-scenario task: the host that becomes active takes the network
// resources, runs its scripts, starts the reverse scenario and the services,
// and tells the old active host.
#include <memory>
#include <string>
#include <vector>

#include "ha_core/group_mng.h"
#include "ha_core/ha_task.h"
#include "ha_core/resource_tasks.h"
#include "ha_core/scenario_ops.h"
#include "ha_core/zkha.h"
#include "haengine_notifier/notifier.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "stats/ha_stats.h"
#include "resource_helpers.h"
#include "switchover_steps.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/typed_list.h"

namespace {

namespace so = switchover_steps;

// The management service's split-brain prevention index.
constexpr const char16_t* sbp_key = u"SOFTWARE\\QV\\Keldrane TDX\\Manager\\data";
constexpr const char* sbp_key_text = "SOFTWARE\\QV\\Keldrane TDX\\Manager\\data";
constexpr const char16_t* sbp_value = u"SBPIdx";
// A manual start type.
constexpr uint32_t start_demand = 3;
// The key's host of the activation's registration.
constexpr uint64_t start_op_host = 10000;

// The services layer's answer text a start fills (the EC2 instance's description).
std::string start_address_text(uint32_t a) {
  char t[utl_n::ip_text_size];
  return utl_n::ip_to_string(a, t);
}

}  // namespace

task_start_scenario_c::task_start_scenario_c(zkha_c& core, uint32_t scenario_id, uint32_t peer_timestamp,
                                             bool force_resync, uint64_t host_index)
    : ha_host_task_c(core, scenario_id, host_index),
      _timestamp(peer_timestamp + 1),
      _force_resync(force_resync || force_resync_setting()) {}

task_start_scenario_c::~task_start_scenario_c() = default;

bool task_start_scenario_c::force_resync_setting() {
  // The entry is looked up once; its value is read each time.
  static cfg_value_c* entry = cfg_find_value("ForceResyncOnHASwitchover", nullptr);
  return entry && entry->as_bool();
}

void task_start_scenario_c::_notify_msg(uint32_t scenario_id, const message_c& message) {
  if (_conf && _conf->get_failover_replica_index() != _host_index)
    ha_task_c::_notify_msg(_conf.get(), scenario_id, 1, message, true);
  else
    _core.notify(scenario_id, 1, message);
}

void task_start_scenario_c::_notify_msg(uint32_t scenario_id, const char* message_id) {
  _notify_msg(scenario_id, message_c(message_id));
}

int32_t task_start_scenario_c::_increment_split_brain_index(int32_t delta) {
  ZKTR_ENTRY("task_start_scenario_c::_increment_split_brain_index");
  if (!_conf) return -1;
  if (!ha_resource_n::counts_split_brain(_core, _conf->application())) return 0;
  plat::hkey_t key = nullptr;
  uint32_t rc = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sbp_key, plat::KEY_QUERY_VALUE | plat::KEY_WOW64_32KEY, &key);
  if (rc != 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to find key %s in Windows Registry: %s\n", sbp_key_text, plat::win_error_text(rc).c_str());
    return -1;
  }
  uint32_t value = 0, type = 0, size = sizeof value;
  rc = plat::reg_query_value(key, sbp_value, &type, &value, &size);
  plat::reg_close_key(key);
  if (rc != 0 || type != plat::REG_DWORD || size != sizeof value) {
    ZKTR_PRINT(TR_ERROR, "Unable to get value %s\\%s from Windows Registry: %s\n", sbp_key_text, "SBPIdx",
               plat::win_error_text(rc ? rc : plat::ERROR_INVALID_DATA).c_str());
    return -1;
  }
  rc = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sbp_key, plat::KEY_SET_VALUE | plat::KEY_WOW64_32KEY, &key);
  if (rc != 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to find key %s in Windows Registry: %s\n", sbp_key_text, plat::win_error_text(rc).c_str());
    return -1;
  }
  value += static_cast<uint32_t>(delta);
  rc = plat::reg_set_value(key, sbp_value, plat::REG_DWORD, &value, sizeof value);
  plat::reg_close_key(key);
  if (rc != 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to set value %s\\%s to Windows Registry: %s\n", sbp_key_text, "SBPIdx",
               plat::win_error_text(rc).c_str());
    return -1;
  }
  ZKTR_PRINT(TR_DEBUG, "Current value of SBPIdx is %d\n", static_cast<int32_t>(value));
  return 0;
}

bool task_start_scenario_c::_automatic() {
  std::unique_ptr<scenario_conf_c> conf = _core.get_scenario(_scenario_id);
  return conf && so::flag_or(*conf, scenario_row::switchover_perform_automatically, false);
}

bool task_start_scenario_c::_work() {
  ZKTR_ENTRY("task_start_scenario_c::_work");
  plat::clock_c& clock = plat::clock();
  if (_retrying) {
    if (!_automatic()) {
      _retrying = false;
      _core.unblock_scenario(_scenario_id);
      _notify_msg(_scenario_id, "IR00293");
      return false;
    }
    std::unique_ptr<scenario_conf_c> conf = _core.get_scenario(_scenario_id);
    const int64_t heartbeat_ms = is_alive_times(*conf).heartbeat.seconds * 1000;
    if (clock.mono_ms() - _last_try_ms < heartbeat_ms) {
      // Tasks posted meanwhile go first (zkha_c::pause_until_called).
      if (!_core.pause_until_called(_last_try_ms + heartbeat_ms)) return false;
      if (clock.mono_ms() - _last_try_ms < heartbeat_ms) return false;
    }
  }
  const bool first = !_retrying;
  _last_try_ms = clock.mono_ms();
  bool ok = false, retried = false;
  {
    // A try that fails as the one before is no news: its messages are traced.
    zkha_c::held_notifications_c watched(_core, first ? nullptr : &_last_failure);
    ok = _attempt(&retried);
    std::vector<std::string> ids = watched.ids();
    if (ok || ids != _last_failure)
      watched.release();
    else
      watched.drop();
    if (!ok) _last_failure = std::move(ids);
  }
  _retrying = retried;
  if (retried && first) {
    ZKTR_PRINT(TR_DEBUG, "Scenario %u: the failed failover is tried again every heartbeat\n", _scenario_id);
    _notify_msg(_scenario_id, "WR00288");
  }
  return ok;
}

bool task_start_scenario_c::_attempt(bool* retried) {
  ZKTR_ENTRY("task_start_scenario_c::_attempt");
  *retried = false;
  _resources_taken = false;
  _conf = _core.get_scenario(_scenario_id);
  if (!_conf) {
    _notify_msg(_scenario_id, "ER00319");
    _core.stop_scenario(_scenario_id, 1, false);
    return false;
  }
  scenario_conf_c& conf = *_conf;
  const bool p2p = conf.scenario_flag(scenario_row::is_p2p);
  vkf_value_c v;
  const uint32_t N = p2p ? conf.get_scenario_data(scenario_row::recovery_node_id, v).as_uint() : _scenario_id;
  const int32_t app = static_cast<int32_t>(conf.application());
  const bool full_system = ha_resource_n::whole_machine(_core, app);
  const std::string host1 = conf.host_text(host_row::host, 1);

  _increment_split_brain_index(+1);
  bool start_checks = false, app_down = false;
  const bool ok = _start_scenario(&start_checks, &app_down);
  // Its direction runs on its own timestamp: peers may learn it, and the
  // older direction stays refused here until this one stops.
  if (ok) _core.end_takeover(_scenario_id);
  if (ok) {
    bool run_reverse = so::flag_or(conf, scenario_row::switchover_run_reverse, false);
    if (get_run_reverse_scenario(_scenario_id, run_reverse)) remove_run_reverse_scenario(_scenario_id);
    if (full_system && !p2p) {
      _notify_msg(N, "IR06021");
      bool ec2 = false;
      std::string vm_id;
      const bool answers = _core.p2v_vm_answers_after_switchover(conf, _host_index, &ec2, &vm_id);
      _notify_msg(N, answers ? "IR06020" : "WR03111");
      if (ec2)
        _notify_msg(N, message_c("SR00317") << vm_id.c_str());
      else
        _notify_msg(N, message_c("SR00316") << conf.host_text(host_row::virtual_platform, _host_index).c_str());
      _notify_msg(N, "SR00318");
    } else if (!full_system) {
      // This host holds the active role either way; the switch-over is
      // finished only when its application serves here.
      _notify_msg(N, message_c(app_down ? "ER00327" : "SR00314") << host1.c_str());
    }
    if (!run_reverse && !full_system) {
      const bool backward = conf.product() == VKF_PRODUCT_HA && conf.config_mode() == VKF_MODE_BACKWARD;
      _notify_msg(N, message_c("SR00315") << message_c(backward ? "IG00316" : "IG00317").text()
                                           << (backward ? message_c("IG00318").text() : ""));
    }
  } else {
    _increment_split_brain_index(-1);
    _notify_msg(N, full_system ? "ER00320" : "ER00319");
  }
  // A failover tried again keeps the pair blocked for its next try.
  *retried = !ok && _retry && _automatic();
  if (!ok && !*retried) _core.unblock_scenario(_scenario_id);
  if (ok) {
    const so::script_s on_success = so::script(conf, scenario_row::on_success_script_status,
                                               scenario_row::on_success_script_path,
                                               scenario_row::on_success_script_args);
    if (on_success.on && !app_down)
      _core.execute_script(_scenario_id, 1, on_success.path.c_str(), on_success.args.c_str(), true, nullptr, nullptr);
    ZKTR_PRINT(TR_DEBUG, "Notify the scenario group when scenario [%u] finished failover.\n", _scenario_id);
    const uint32_t group = conf.get_scenario_data(scenario_row::group_id, v).lookup_failed() ? 0u : v.as_uint();
    _core.groups().set_scen_failover_state(group, _scenario_id, false);
    if (conf.scenario_flag(scenario_row::switch_comp_name_status) &&
        conf.scenario_flag(scenario_row::switch_comp_name_with_reboot) &&
        _core.groups().check_if_group_in_failover(group)) {
      // The reboot waits until the rest of the group has moved.
      ZKTR_PRINT(TR_DEBUG, "Waiting the scenario group [%u] to finish failover process.\n", group);
      const std::string host = conf.host_text(host_row::host, 1);
      _notify_msg(N, message_c("IP00300") << host.c_str());
      bool finished = false;
      if (_core.groups().wait_group_failover_finish(group, finished))
        _notify_msg(N, message_c(finished ? "IP00301" : "EP00121") << host.c_str());
      ZKTR_PRINT(TR_DEBUG, "Scenario group [%u] finished failover process.\n", group);
    }
  }
  const uint64_t peer = conf.get_failover_replica_index();
  z_command_c stable = so::command(z_cmd::set_ha_state);
  stable.data()->add_generic_value("State", static_cast<int32_t>(0));
  if (!_core.send_ha_command(conf, peer, stable)) ZKTR_PRINT(TR_ERROR, "Unable to send command %s\n", "SetHAState");
  z_command_c replicated = so::command(z_cmd::ha_changes_replicated);
  replicated.data()->add_generic_value("HostIndex", _host_index);
  replicated.data()->add_generic_value("Failover", false);
  if (!_core.send_ha_command(conf, peer, replicated))
    ZKTR_PRINT(TR_ERROR, "Unable to send command %s\n", "HAChangesReplicated");
  if (ok) {
    if (start_checks) {
      z_command_c start(z_cmd::start_is_alive, 'R', peer);
      start.set_id(utl_n::sequential_number());
      start.data()->add_generic_value("Auto", true);
      _core.send_command(_scenario_id, start, 1);
    }
    z_command_c resume(z_cmd::resume_file_sending, 'P', 1);
    resume.set_id(utl_n::sequential_number());
    _core.send_command(_scenario_id, resume, 1);
  } else {
    ZKTR_PRINT(TR_DEBUG, "Stopping scenario %u because of switch failure\n", _scenario_id);
    _core.stop_scenario(_scenario_id, 1, false);
    _core.stop_scenario(conf.get_scenario_data(scenario_row::descendant_id, v).as_uint(), _host_index, false);
    if (_hand_back && _host_index != 0) _hand_back_to_peer(conf, peer);
  }
  if (ha_host_stats_c* stats = ha_host_stats_c::get_host_stats(_scenario_id)) {
    stats->set_state(ha_host_stats_c::st_stable);
    stats->release();
  }
  ZKTR_PRINT(TR_DEBUG, "Switchover succeeded %s.\n", ok && !app_down ? "True" : "False");
  if (ok && p2p) {
    // The bare-metal restore controller is not on this host.
    ZKTR_PRINT(TR_DEBUG, "Make destination machine to be bootable failed");
    return false;
  }
  if (ok) {
    const uint32_t took = get_switchover_time(_scenario_id);
    scenario_stats_c::create_sce_switchover_time_file(conf.get_scenario_data(scenario_row::descendant_id, v).as_uint(),
                                                      took);
    _core.set_switchover_time(_scenario_id, took);
    remove_switchover_begin_time(_scenario_id);
  }
  return ok && !app_down;
}

void task_start_scenario_c::_hand_back_to_peer(scenario_conf_c& conf, uint64_t peer) {
  ZKTR_ENTRY("task_start_scenario_c::_hand_back_to_peer");
  // The old active host released everything before it handed over: unless
  // what this host took goes back, nobody serves. A release that does not
  // complete keeps it here, so no address is held by both hosts.
  if (_resources_taken && !_core._net_resources(_host_index)->release_net_res(conf, 1, true, false, false)) {
    _notify_msg(_scenario_id, "ER00296");
    return;
  }
  ZKTR_PRINT(TR_DEBUG, "Handing scenario %u back to host %llu after the failed switch-over\n", _scenario_id,
             static_cast<unsigned long long>(peer));
  z_command_c back = so::command(z_cmd::start_ha_scenario);
  z_data_c* d = back.data();
  d->add_generic_value("HostIndex", _host_index);
  // Above every run of either direction so far.
  d->add_generic_value("Timestamp", _timestamp);
  d->add_generic_value("run_reverse_scenario", true);
  d->add_generic_value("SwitchoverTime", get_switchover_time(_scenario_id));
  d->add_generic_value("HandBack", true);
  if (_core.send_ha_command(conf, peer, back)) return;
  vkf_value_c port;
  conf.get_host_data(host_row::port, peer, port);
  _notify_msg(_scenario_id, message_c("ER00328") << "StartHAScenario" << conf.host_text(host_row::host, peer).c_str()
                                                 << std::to_string(port.lookup_failed() ? 0 : port.as_ushort()).c_str());
}

bool task_start_scenario_c::_start_scenario(bool* start_checks, bool* app_down) {
  ZKTR_ENTRY("task_start_scenario_c::_start_scenario");
  *start_checks = true;
  *app_down = false;
  scenario_conf_c& conf = *_conf;
  const uint64_t peer = _host_index;
  if (peer == 0) {
    _notify_msg(_scenario_id, message_c("ER00306") << conf.get_scenario_name());
    return false;
  }
  const bool alias = conf.scenario_flag(scenario_row::switch_comp_name_status);
  const bool with_reboot = conf.scenario_flag(scenario_row::switch_comp_name_with_reboot);
  // The activation holds the scenario's resource operation while it runs.
  scenario_op_lock_c registration(_scenario_id, start_op_host, z_cmd::add_ha_resources, true);
  if (registration.holder_code() == z_cmd::add_ha_resources) ZKTR_PRINT(TR_ERROR, "It is under incorrect case.\n");
  const bool cluster = _core._is_cluster_node();
  const bool dns_delayed = _core.is_ec2_dns_redirection_delayed(conf, peer);
  if (dns_delayed)
    ZKTR_PRINT(TR_DEBUG, "DNS redirection will be delayed until the recovery cloud instance has been created.\n");
  if (!((cluster && alias && with_reboot) || dns_delayed)) {
    std::unique_ptr<ha_net_resources_i> net = _core._net_resources(peer);
    net->set_last_holder(_holder);
    if (!net->add_net_res(conf, 1, true, 0, nullptr)) {
      _notify_msg(_scenario_id, "ER00296");
      return false;
    }
    _resources_taken = true;
    _notify_msg(_scenario_id, "SR00294");
  }
  const so::script_s to_active = so::script(conf, scenario_row::stand_by_to_active_status,
                                            scenario_row::stand_by_to_active_path, scenario_row::stand_by_to_active_args);
  if (to_active.on && _core.execute_script(_scenario_id, 1, to_active.path.c_str(), to_active.args.c_str(), true,
                                           nullptr, nullptr) != zkha_c::script_ok)
    return false;
  const int32_t app = static_cast<int32_t>(conf.application());
  if (alias && with_reboot) {
    z_command_c reboot = so::command(z_cmd::ha_reboot);
    reboot.data()->add_generic_value("HostName", conf.host_text(host_row::host, peer).c_str());
    reboot.data()->add_generic_value("Type", static_cast<uint32_t>(app));
    if (!_core.send_ha_command(conf, peer, reboot)) {
      vkf_value_c port;
      conf.get_host_data(host_row::port, peer, port);
      _notify_msg(_scenario_id, message_c("ER00325")
                                    << "HAReboot" << start_address_text(conf.get_host_data_ip_address(peer)).c_str()
                                    << std::to_string(port.lookup_failed() ? 0 : port.as_ushort()).c_str());
    }
    if (cluster) {
      // Computer names in a cluster come with the cluster facade, which this host has not.
      _notify_msg(_scenario_id, "ER00296");
      return false;
    }
    const bool use_alias = conf.scenario_flag(scenario_row::switch_comp_name_use_alias);
    const bool forward = conf.scenario_flag(scenario_row::is_forward);
    ZKTR_PRINT(TR_DEBUG, "For task reboot: forward:%d,alias:%d\n", forward ? 1 : 0, use_alias ? 1 : 0);
    if (!(!forward && use_alias)) _core.post_task(_scenario_id, new task_reboot_c(_core, _scenario_id, 1));
  }
  bool run_reverse = so::flag_or(conf, scenario_row::switchover_run_reverse, false);
  ZKTR_PRINT(TR_NOTE, "The property 'run reverse' was set to %s in scenario.", run_reverse ? "true" : "false");
  bool recorded = false;
  if (get_run_reverse_scenario(_scenario_id, recorded)) {
    run_reverse = recorded;
    ZKTR_PRINT(TR_NOTE, "Receive switchover command with run reverse: %s.", run_reverse ? "true" : "false");
  }
  if (ha_resource_n::whole_machine(_core, app) || !run_reverse) {
    *start_checks = false;
    _core.stop_scenario(_scenario_id, 1, false);
    run_reverse = false;
  } else {
    bool resync = _force_resync || conf.count_child_hosts(1, true) > 2;
    if (alias && with_reboot) resync = false;
    *start_checks = !resync;
    if (!_core.start_scenario(_scenario_id, _timestamp, resync)) return false;
  }
  _core.set_task_on_restart(_scenario_id, 1, false);
  const std::string name = so::app_name(app);
  const bool hyper_v = ha_resource_n::virtual_machine(_core, static_cast<uint32_t>(app));
  const uint32_t address = conf.get_host_data_ip_address(1);
  const bool known = ha_resource_n::known_application(_core, app);
  if (alias && with_reboot && !cluster) {
    if (!so::flag_or(conf, scenario_row::switchover_automatic, true)) return true;
    bool out = true;
    if (!known) {
      _notify_msg(_scenario_id, ha_resource_n::whole_machine(_core, app) ? "IR00296" : "IR00298");
      const bool started = _core.start_services_after_fail(conf, out, !run_reverse, address, false, true, nullptr, peer);
      if (ha_resource_n::whole_machine(_core, app))
        _notify_msg(_scenario_id, started ? "IR00297" : "WR00298");
      else
        _notify_msg(_scenario_id, started ? "IR00300" : "WR00299");
      return started;
    }
    if (ha_resource_n::starts_as_after_failover_on_reboot(_core, app))
      return _core.start_services_after_fail(conf, out, !run_reverse, address, false, false, nullptr, peer);
    if (ha_resource_n::starts_at_restart_on_reboot(_core, app)) {
      if (const char* notice = ha_resource_n::start_notice(_core, app)) _notify_msg(_scenario_id, notice);
      _core.set_task_on_restart(_scenario_id, 1, true);
      _core._save_state_on_disk(nullptr);
      return true;
    }
    if (!run_reverse) {
      ptr_list_ct<service_entry_s> listed;
      conf.get_monitor_service_list(listed);
      for (service_entry_s* e = listed.first(); e; e = listed.next(e)) {
        if (!e->critical || e->start_type != start_demand) continue;
        ZKTR_PRINT(TR_DEBUG, "The startup mode of the critical custom service %s is manual, will start it after OS rebooted\n",
                   e->name.c_str());
        _core.set_task_on_restart(_scenario_id, 1, true);
        _core._save_state_on_disk(nullptr);
        break;
      }
      listed.remove_all();
    }
    return true;
  }
  if (so::flag_or(conf, scenario_row::switchover_automatic, true)) {
    if (known) {
      _notify_msg(_scenario_id, message_c(hyper_v ? "IR00316" : "IR00301") << name.c_str());
      if (const char* notice = ha_resource_n::start_notice(_core, app)) _notify_msg(_scenario_id, notice);
    } else {
      _notify_msg(_scenario_id, ha_resource_n::whole_machine(_core, app) ? "IR00296" : "IR00298");
    }
    bool out = true;
    std::string instance;
    // An application's start that the engine's end cuts short (users or names
    // moved in part) is done again when the engine comes back: the restart task.
    if (known) {
      _core.set_task_on_restart(_scenario_id, 1, true);
      _core._save_state_on_disk(nullptr);
    }
    const bool started = _core.start_services_after_fail(conf, out, !run_reverse, address, false, false, &instance, peer);
    if (known) {
      _core.set_task_on_restart(_scenario_id, 1, false);
      _core._save_state_on_disk(nullptr);
    }
    if (started) {
      if (ha_resource_n::whole_machine(_core, app)) {
        _notify_msg(_scenario_id, "IR00297");
        if (dns_delayed)
          if (const int32_t moved = _core.redirect_to_ec2_instance(conf, peer, instance); moved != 0)
            _notify_msg(_scenario_id, moved > 0 ? "SR00294" : "ER00296");
      } else if (ha_resource_n::own_services(_core, app)) {
        _notify_msg(_scenario_id, message_c(hyper_v ? "IR00317" : "IR00304") << name.c_str());
      } else {
        _notify_msg(_scenario_id, "IR00300");
      }
    } else if (ha_resource_n::own_services(_core, app)) {
      _notify_msg(_scenario_id, message_c(hyper_v ? "ER00316" : "ER00303") << name.c_str());
      *app_down = true;
      return true;
    } else if (ha_resource_n::whole_machine(_core, app)) {
      _notify_msg(_scenario_id, "WR00298");
      *app_down = true;
      return true;
    } else {
      _notify_msg(_scenario_id, "WR00299");
    }
  }
  const so::script_s start_db =
      so::script(conf, scenario_row::start_db_status, scenario_row::start_db_path, scenario_row::start_db_args);
  if (start_db.on && _core.execute_script(_scenario_id, 1, start_db.path.c_str(), start_db.args.c_str(), true,
                                          nullptr, nullptr) != zkha_c::script_ok)
    return true;
  if (conf.scenario_flag(scenario_row::switchover_connect_to_db)) {
    zkha_c::app_check_s check;
    check.scenario_id = _scenario_id;
    check.host_index = 1;
    check.app_type = app;
    check.address = address;
    check.db_tree = dynamic_cast<db_conf_c*>(conf.get_generic_object(db_conf_c::object_id));
    ptr_list_ct<service_entry_s> listed;
    conf.get_monitor_service_list(listed);
    for (service_entry_s* e = listed.first(); e; e = listed.next(e)) check.services.push_back(*e);
    listed.remove_all();
    const so::script_s on_active =
        so::script(conf, scenario_row::on_active_status, scenario_row::on_active_path, scenario_row::on_active_args);
    std::string text;
    if (_core.is_alive_with_script(check, on_active.on ? on_active.path.c_str() : nullptr,
                                   on_active.on ? on_active.args.c_str() : nullptr, !run_reverse,
                                   &text) != zkha_c::master_ok) {
      _notify_msg(_scenario_id, message_c("ER00326") << (text.empty() ? "False" : "True"));
      _core.stop_scenario(_scenario_id, 1, false);
    }
  }
  return true;
}
