// The recovery of a scenario's resources on this host: the network
// resources, StandByToActive, the services and StartDB. Its registration of
// (scenario, host) is held by a scoped holder, so that every road out of the
// task lets the next one in.
#include <memory>
#include <string>

#include "ha_core/resource_tasks.h"
#include "ha_core/scenario_ops.h"
#include "ha_core/zkha.h"
#include "resource_helpers.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/ha_stats.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/message.h"
#include "utl/utl_n.h"


task_recover_resources_c::task_recover_resources_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index,
                                                   bool management)
    : ha_resource_task_c(core, scenario_id, host_index), _management(management) {}

task_recover_resources_c::~task_recover_resources_c() = default;

bool task_recover_resources_c::_work() {
  ZKTR_ENTRY("task_recover_resources_c::_call");
  return _work_answered(ha_host_stats_c::st_taking_over, nullptr);
}

bool task_recover_resources_c::_do_work() {
  ZKTR_ENTRY("task_recover_resources_c::_do_work");
  scenario_op_lock_c registration(_scenario_id, _host_index, z_cmd::add_ha_resources, true);
  if (!_holds(registration, "CMD0100")) return false;
  std::unique_ptr<scenario_conf_c> conf = _scenario();
  if (!conf) {
    _scenario_missing();
    return false;
  }
  ha_resource_n::refresh_service_lists(*conf, nullptr);
  uint64_t index = 0;
  // 0 names no host (the command did not say): as without a switch-over index.
  if (_data && _data->get_generic_value("switchover_index", index) && index != 0) {
    _switchover_index = index;
    _differs = index != conf->get_failover_replica_index();
  }
  {
    message_c m("IR00295");
    m << ha_resource_n::host_name(*conf, _target_host()).c_str() << _user_name().c_str();
    _notify_target(*conf, m);
  }
  bool dns_delayed = false;
  if (!(conf->config_mode() == VKF_MODE_REGULAR && _host_index == 1))
    dns_delayed = _core.is_ec2_dns_redirection_delayed(*conf, _switchover_index);
  if (dns_delayed)
    ZKTR_PRINT(TR_DEBUG, "DNS redirection will be delayed until the recovery cloud instance has been created.\n");
  const bool result = _recover_net_res(*conf, dns_delayed);
  _notify_target(*conf, result ? "SR00294" : "ER00296");
  _add_result(result);
  if (result || _management) {
    _start_services(*conf, dns_delayed);
    if (result) {
      message_c m("SR00297");
      m << ha_resource_n::host_name(*conf, _target_host()).c_str();
      _notify_target(*conf, m);
    }
    if (_management) _core.stop_scenario(_scenario_id, _host_index, false);
  }
  return result;
}

bool task_recover_resources_c::_recover_net_res(scenario_conf_c& conf, bool dns_delayed) {
  ZKTR_ENTRY("task_recover_resources_c::_recover_net_res");
  bool result = true;
  if (!dns_delayed) {
    const uint64_t platform = ha_resource_n::whole_machine(_core, conf.application()) ? _switchover_index : 0;
    std::unique_ptr<ha_net_resources_i> net = _core._net_resources(platform);
    if (!net || !net->add_net_res(conf, _host_index, false, 0, nullptr)) {
      result = false;
      if (!_management) return false;
    }
  }
  std::string path, args;
  if (ha_resource_n::script(conf, scenario_row::stand_by_to_active_status, scenario_row::stand_by_to_active_path,
                           scenario_row::stand_by_to_active_args, path, args) &&
      _core.execute_script(_scenario_id, _host_index, path.c_str(), args.c_str(), true, nullptr, &conf) !=
          zkha_c::script_ok)
    result = false;
  return result;
}

void task_recover_resources_c::_start_services(scenario_conf_c& conf, bool dns_delayed) {
  ZKTR_ENTRY("task_recover_resources_c::_start_services");
  const uint32_t type = conf.application();
  const uint32_t address = conf.get_host_data_ip_address(_host_index);
  if (ha_resource_n::scenario_flag(conf, scenario_row::switchover_automatic)) {
    const char* name = ha_resource_n::application_name(type);
    const bool hyper_v = ha_resource_n::virtual_machine(_core, type);
    if (ha_resource_n::own_services(_core, type)) {
      bool started;
      if (_management) {
        message_c m(hyper_v ? "IR00316" : "IR00301");
        m << name;
        _notify_here(m);
        bool out = true;
        started = _core.start_services_after_fail(conf, out, true, address, true, false, nullptr, 0);
      } else {
        if (!hyper_v) {
          message_c m("IR00302");
          m << name;
          _notify_here(m);
        }
        zkha_c::app_check_s app = ha_resource_n::descriptor(conf, _scenario_id, _host_index);
        started = _core.start_services(app, false);
      }
      message_c m(started ? (hyper_v ? "IR00317" : "IR00304") : (hyper_v ? "ER00316" : "ER00303"));
      m << name;
      _notify_here(m);
      if (!started && !_management) return;
    } else {
      const bool full_system = ha_resource_n::whole_machine(_core, type);
      _notify_target(conf, full_system ? "IR00296" : "IR00298");
      bool out = false;
      std::string instance;
      const bool started =
          _core.start_services_after_fail(conf, out, false, address, _management, false, &instance, _switchover_index);
      if (started) {
        _notify_target(conf, full_system ? "IR00297" : "IR00300");
        if (full_system && dns_delayed) _network_redir_for_ec2_host(conf, instance);
      } else {
        _notify_target(conf, full_system ? "WR00298" : "WR00299");
        if (!_management) return;
      }
    }
  }
  std::string path, args;
  if (ha_resource_n::script(conf, scenario_row::start_db_status, scenario_row::start_db_path,
                           scenario_row::start_db_args, path, args))
    _core.execute_script(_scenario_id, _host_index, path.c_str(), args.c_str(), true, nullptr, &conf);
}

void task_recover_resources_c::_network_redir_for_ec2_host(scenario_conf_c& conf, const std::string& instance) {
  ZKTR_ENTRY("task_recover_resources_c::_network_redir_for_ec2_host");
  if (const int32_t moved = _core.redirect_to_ec2_instance(conf, _host_index, instance); moved != 0)
    _notify_target(conf, moved > 0 ? "SR00294" : "ER00296");
}
