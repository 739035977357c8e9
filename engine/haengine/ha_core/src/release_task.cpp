// The release of this host's network resources of a scenario: the
// database and services stopped first, the addresses, records and names
// given up, ActiveToStandBy, then the master told to announce. A failed
// network step ends the task before any script or stop: the resources may
// still be here.
#include <memory>
#include <string>
#include <vector>

#include "ha_core/full_system.h"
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
#include "utl/stream.h"
#include "utl/utl_n.h"


namespace {

// Stops the protected application, gives up the network resources, runs the configured scripts and
// reports the outcome. _work wraps _do_work with the host state and the answer. _do_work settles
// which host the switch-over is about, calls _stop_db, then releases the network, then may
// unregister the machine, announce and stop the scenario. Two constructors give two kinds of run:
// one derived from a configuration, possibly for its descendant scenario, and one for the
// management side that carries on past failures which end the other. The scenario id and host
// index of the base class name the instance acted on, while _switchover_index may name another
// host.
uint32_t release_scenario_id(scenario_conf_c& conf, bool for_descendant) {
  vkf_value_c v;
  conf.get_scenario_data(for_descendant ? scenario_row::descendant_id : scenario_row::scenario_id, v);
  return v.lookup_failed() ? 0 : v.as_uint();
}

// A descendant numbers the same two hosts the other way round. With a failover replica index of 2,
// host 1 becomes 2 and host 2 becomes 1; without for_descendant the index passes unchanged.
uint64_t release_host_index(scenario_conf_c& conf, uint64_t host_index, bool for_descendant) {
  if (!for_descendant) return host_index;
  return host_index == 1 ? conf.get_failover_replica_index() : 1;
}

}  // namespace

task_release_net_res_c::task_release_net_res_c(zkha_c& core, scenario_conf_c& conf, uint64_t host_index,
                                               bool for_descendant, bool remove_spn, bool quiet_when_missing,
                                               bool stop_db_script)
    : ha_resource_task_c(core, release_scenario_id(conf, for_descendant),
                         release_host_index(conf, host_index, for_descendant)),
      _remove_spn(remove_spn),
      _quiet_when_missing(quiet_when_missing),
      _stop_db_script(stop_db_script) {
  // Keeps the index as the caller gave it, even when the base class got the mirrored one. For a
  // descendant with failover index 2 and host_index 1, _host_index is 2 while _switchover_index
  // starts as 1.
  _switchover_index = host_index;
}

// The management form: it does not announce, and with _management set a failed application stop or
// script lowers the result but does not keep _do_work from reaching stop_scenario.
task_release_net_res_c::task_release_net_res_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index,
                                               bool remove_spn)
    : ha_resource_task_c(core, scenario_id, host_index),
      _announce(false),
      _management(true),
      _notify_progress(true),
      _remove_spn(remove_spn) {
  _switchover_index = host_index;
}

task_release_net_res_c::~task_release_net_res_c() = default;

bool task_release_net_res_c::_work() {
  ZKTR_ENTRY("task_release_net_res_c::_call");
  return _work_answered(ha_host_stats_c::st_releasing, "task_release_net_res_c::_call() - ha state unavialable");
}

// The return value is what _work_answered sends as the answer. The early returns, for a held key,
// a missing configuration, no replica or a failed network step, also skip the final stop of the
// scenario.
bool task_release_net_res_c::_do_work() {
  ZKTR_ENTRY("task_release_net_res_c::_do_work");
  std::unique_ptr<scenario_conf_c> conf = _scenario();
  // A missing configuration is not refused here, so that the index from the command is settled
  // first and the missing case is handled once, below.
  if (conf && ha_resource_n::whole_machine(_core, conf->application())) {
    // Only a look: the key is not held while the release runs.
    scenario_op_lock_c check(_scenario_id, _host_index, z_cmd::release_ha_resources, true);
    if (!_holds(check, "CMD0101")) return false;
  }
  if (_data) {
    uint64_t index = 0;
    // 0 names no host (the command did not say): the index given stays.
    if (_data->get_generic_value("switchover_index", index) && index != 0) _switchover_index = index;
    // Host 1 is translated into the failover replica index, so _differs comes out false for it.
    // With failover index 2, a value of 1 becomes 2 and equals the failover index; a value of 3
    // stays and makes _differs true.
    if (_switchover_index == 1 && conf) _switchover_index = conf->get_failover_replica_index();
  }
  if (!conf) {
    if (!_quiet_when_missing) _scenario_missing();
    return false;
  }
  // No entries are wanted here, only the reading itself; _stop_db reads the lists again to fill
  // its descriptor.
  ha_resource_n::refresh_service_lists(*conf, nullptr);
  const uint64_t failover = conf->get_failover_replica_index();
  // Must be settled before the first _notify_target, which passes _differs on, and before
  // _send_answer, which picks its destination by it.
  _differs = failover != _switchover_index;
  if (_notify_progress) {
    message_c m("IR00305");
    m << ha_resource_n::host_name(*conf, _target_host()).c_str() << _user_name().c_str();
    _notify_target(*conf, m);
  }
  // Index 0 means the configuration has no failover replica, so nothing is stopped or released.
  if (failover == 0) {
    message_c m("ER00306");
    m << conf->get_scenario_name();
    _notify_here(m);
    return false;
  }
  // A failed stop is remembered rather than returned, so the network resources are still given up;
  // the failure shows in the final result.
  bool db_result = _stop_db(*conf);
  // A release stopped part-way gives back what it took, so that the clients
  // keep a host that serves them.
  std::unique_ptr<ha_net_resources_i> net = _core._net_resources(0);
  if (!net || !net->release_net_res(*conf, _host_index, true, _notify_progress, _management)) {
    _notify_here(message_c("ER00296"));
    return false;
  }
  // Written only once the network resources are gone. Later failures of a script, the machine or
  // the announcement do not change this value, only the return value, so the two can differ.
  _add_result(true);
  std::string path, args;
  if (ha_resource_n::script(*conf, scenario_row::active_to_stand_by_status, scenario_row::active_to_stand_by_path,
                            scenario_row::active_to_stand_by_args, path, args) &&
      _core.execute_script(_scenario_id, _host_index, path.c_str(), args.c_str(), _notify_progress, nullptr,
                           conf.get()) != zkha_c::script_ok) {
    // Outside management a failing script ends the task before the machine is unregistered or the
    // master told. Under management the failure is only counted, because the scenario still has to
    // be stopped.
    if (!_management) return false;
    db_result = false;
  }
  bool result = db_result;
  // The machine is unregistered only on the replica side of its direction: a regular scenario on
  // host 2 qualifies and on host 1 does not, a backward scenario on host 1 qualifies and on host 2
  // does not. The call stands last in the condition so that it runs only when all the rest holds.
  const uint32_t mode = conf->config_mode();
  if (ha_resource_n::whole_machine(_core, conf->application()) && conf->product() == VKF_PRODUCT_HA &&
      ((mode == VKF_MODE_REGULAR && _host_index != 1) || (mode == VKF_MODE_BACKWARD && _host_index == 1)) &&
      !_unregister_vm(*conf))
    result = false;
  // Sent even when an earlier step has already made the result false; a failed send makes it false
  // too.
  if (_announce) {
    z_command_c announce(z_cmd::ha_announce_net_res, 'P', 1);
    announce.set_id(utl_n::sequential_number());
    if (!_core.send_ha_command(*conf, 1, announce)) result = false;
  }
  if (result && _notify_progress) {
    message_c m("SR00307");
    m << ha_resource_n::host_name(*conf, _target_host()).c_str();
    _notify_target(*conf, m);
  }
  // Comes last, because the notices and the announcement above still go through this scenario. It
  // runs whatever the result is, and its own answer does not change the one returned.
  if (_management) _core.stop_scenario(_scenario_id, _host_index, false);
  return result;
}

// True means the machine is not registered on the switch-over host any more, including when it was
// not registered to begin with. Every failure to reach or build the controller answers false.
bool task_release_net_res_c::_unregister_vm(scenario_conf_c& conf) {
  ZKTR_ENTRY("task_release_net_res_c::_unregister_vm");
  p2v_ha_controllers_i* controllers = _core._p2v_controllers();
  std::string folder;
  if (!controllers || !controllers->vm_folder(conf, folder)) {
    ZKTR_PRINT(TR_ERROR, "p2v-controller failed in task_release_res: %s", "the full-system controller is not on this host");
    return false;
  }
  // The machine belongs to the forward direction.
  const uint32_t vm_scenario = conf.config_mode() == VKF_MODE_BACKWARD ? release_scenario_id(conf, true) : _scenario_id;
  std::unique_ptr<p2v_ha_controller_i> c = controllers->ha_controller(
      std::to_string(vm_scenario), _switchover_index, folder, controllers->platform(conf, _switchover_index));
  if (!c) {
    ZKTR_PRINT(TR_ERROR, "p2v-controller failed in task_release_res: %s", "the controller cannot be built");
    return false;
  }
  // When the switch-over host is not the failover replica, the controller's notices are directed
  // to that host by index and name; otherwise to this task's own host, with an empty name.
  const uint64_t agent_host = _differs ? _switchover_index : _host_index;
  c->set_notify_agent(_scenario_id, agent_host, _differs ? ha_resource_n::host_name(conf, _switchover_index) : "");
  int32_t reason = 0;
  if (!c->is_vm_registered(reason)) return true;
  if (_notify_progress) {
    vkf_value_c type;
    conf.get_host_data(host_row::virtual_platform_type, _switchover_index, type);
    utl_stream_c name;
    // The formatter may give null, so both an unknown type and an unformatted one end as an empty
    // text in the notice.
    const char* text = type.lookup_failed() ? "" : format_virtual_platform_type(type.as_virtual_platform_type(), name);
    c->notify("IR00314", text ? text : "");
  }
  if (c->unregister_vm()) return true;
  ZKTR_PRINT(TR_ERROR, "unregister VM failed: %s", c->last_error().c_str());
  return false;
}

// Stops the application when the automatic switch-over is on, and runs the stop script when that
// is enabled; the two are independent. With both off nothing is done and the answer is true.
bool task_release_net_res_c::_stop_db(scenario_conf_c& conf) {
  ZKTR_ENTRY("task_release_net_res_c::_stop_db");
  const uint32_t type = conf.application();
  bool result = true;
  if (ha_resource_n::scenario_flag(conf, scenario_row::switchover_automatic)) {
    const char* name = ha_resource_n::application_name(type);
    const bool hyper_v = ha_resource_n::virtual_machine(_core, type);
    const bool full_system = ha_resource_n::whole_machine(_core, type);
    const bool file_server = ha_resource_n::file_shares(_core, type);
    const bool application = ha_resource_n::own_services(_core, type);
    if (_notify_progress) {
      if (full_system) {
        _notify_target(conf, "IR00299");
      } else if (file_server) {
        _notify_here(message_c("IR00309"));
      } else {
        message_c m(hyper_v ? "IR00314" : "IR00308");
        m << name;
        _notify_here(m);
      }
    }
    // The descriptor comes without name and service entries, so both have to be filled in before
    // stop_services gets it.
    zkha_c::app_check_s app = ha_resource_n::descriptor(conf, _scenario_id, _host_index);
    if (file_server && ha_resource_n::scenario_flag(conf, scenario_row::switch_comp_name_status))
      app.name = ha_resource_n::scenario_text(conf, scenario_row::switch_comp_name_master_comp_name);
    ha_resource_n::refresh_service_lists(conf, &app.services);
    result = _core.stop_services(app, _management);
    if (result) {
      if (_notify_progress) {
        if (full_system) {
          _notify_target(conf, "IR00310");
        } else if (application) {
          message_c m(hyper_v ? "IR00315" : "IR00312");
          m << name;
          _notify_here(m);
        } else {
          _notify_here(message_c("IR00313"));
        }
      }
    } else if (application) {
      message_c m(hyper_v ? "ER00312" : "ER00310");
      m << name;
      _notify_here(m);
      // Outside management a failed stop of a type with its own services ends here, so neither the
      // principal names nor the stop script are touched. The other types go on with result false,
      // as management does.
      if (!_management) return false;
    } else {
      _notify_here(message_c(full_system ? "ER00308" : "ER00311"));
    }
    // Reached after a failed stop as well, unless that returned above. A type with no family in
    // the registry has no names to give up.
    if (_remove_spn)
      if (const std::shared_ptr<ha_resource_i> family = _core.ha_resources().find(static_cast<int32_t>(type)))
        family->release_principal_names(_scenario_id);
  }
  std::string path, args;
  // The script's failure overrides a successful stop, while its success does not repair a failed
  // one: the earlier result is what is returned then.
  if (_stop_db_script &&
      ha_resource_n::script(conf, scenario_row::stop_db_status, scenario_row::stop_db_path,
                            scenario_row::stop_db_args, path, args) &&
      _core.execute_script(_scenario_id, _host_index, path.c_str(), args.c_str(), _notify_progress, nullptr, &conf) !=
          zkha_c::script_ok)
    return false;
  return result;
}
