// The start-move-resources task: the active host's first step of a
// switch-over, and its answer to the replica's database-restart request.
#include <memory>
#include <string>

#include "ha_core/ha_task.h"
#include "ha_core/zkha.h"
#include "platform/host_facts.h"
#include "replication/scenario_context.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "stats/ha_stats.h"
#include "resource_helpers.h"
#include "switchover_steps.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/message.h"
#include "utl/typed_list.h"
#include "utl/utl_n.h"

namespace {

namespace so = switchover_steps;

// The descriptor of host H's application as the move task hands it on.
zkha_c::app_check_s move_app(scenario_conf_c& conf, uint32_t id, uint64_t host, bool db_tree, bool services) {
  zkha_c::app_check_s app;
  app.scenario_id = id;
  app.host_index = host;
  app.app_type = static_cast<int32_t>(conf.application());
  app.address = conf.get_host_data_ip_address(host);
  // The cast gives null when the configuration's object is not a db_conf_c, so a set db_tree flag
  // does not guarantee a tree.
  if (db_tree) app.db_tree = dynamic_cast<db_conf_c*>(conf.get_generic_object(db_conf_c::object_id));
  if (services) {
    ptr_list_ct<service_entry_s> listed;
    conf.get_monitor_service_list(listed);
    // Entries are copied by value, so the descriptor does not depend on the list that is emptied
    // below.
    for (service_entry_s* e = listed.first(); e; e = listed.next(e)) app.services.push_back(*e);
    listed.remove_all();
  }
  return app;
}

message_c move_named(const char* id, const std::string& name) { return message_c(id) << name.c_str(); }

}  // namespace

task_start_move_resources_c::~task_start_move_resources_c() = default;

// Takes one of three routes: start the database and resume the replica's checks, end early for a
// start-only request, or release the resources so that the peer can take over. When the release
// fails, the last route also rolls back, and the task returns false.
bool task_start_move_resources_c::_work() {
  ZKTR_ENTRY("task_start_move_resources_c::_work");
  ha_host_stats_c* stats = ha_host_stats_c::get_host_stats(_scenario_id);
  // Stats may be null, so state changes go through this helper; it must not be called after the
  // release at the end.
  auto set_state = [&](uint32_t state) {
    if (stats) stats->set_state(state);
  };
  const uint64_t H = _host_index;
  std::unique_ptr<scenario_conf_c> conf = _core.get_scenario(_scenario_id);
  bool result = false;
  if (!conf) {
    _core.notify(_scenario_id, H, "ER00319");
  } else if (_try_db_start && _try_to_start_db(*conf)) {
    _core.notify(_scenario_id, H, "SR00338");
    z_command_c start(z_cmd::start_is_alive, 'R', conf->get_failover_replica_index());
    start.set_id(utl_n::sequential_number());
    start.data()->add_generic_value("Auto", true);
    _core.send_command(_scenario_id, start, 1);
    result = true;
  } else if (_db_start_only) {
    // Also reached when the start attempt above has failed. The start-only request then ends here
    // with true and never goes on to move resources, so true does not prove that the database is
    // up.
    result = true;
  } else {
    set_state(ha_host_stats_c::st_releasing);
    uint64_t peer = get_switchover_host_index(_scenario_id);
    // Index 0 means that no switch-over host was recorded for the scenario, in which case the
    // configured failover replica is the peer.
    if (peer == 0) peer = conf->get_failover_replica_index();
    z_command_c up = so::command(z_cmd::set_ha_state);
    up.data()->add_generic_value("State", static_cast<int32_t>(1));
    // A peer that cannot be reached is only traced; the move goes on without its acknowledgement.
    // The State 1 sent here is taken back with State 0 if the move fails.
    if (!_core.send_ha_command(*conf, peer, up)) ZKTR_PRINT(TR_ERROR, "Unable to move peer to HA up pending\n");
    const bool moved = _start_move_res(*conf);
    const bool run_reverse = so::flag_or(*conf, scenario_row::switchover_run_reverse, false);
    // The end mark is left out in just one case: the move failed and run-reverse is configured. A
    // successful move sets it whatever the flag says, and so does a failed one without
    // run-reverse.
    if (moved || !run_reverse) _core.mark_replication_end(_scenario_id);
    if (moved) {
      // The state stays at releasing after a successful move; only the rollback below brings this
      // host back to stable.
      result = true;
    } else {
      const int32_t app = static_cast<int32_t>(conf->application());
      const bool hyper_v = ha_resource_n::virtual_machine(_core, app), file_server = ha_resource_n::file_shares(_core, app);
      const std::string name = so::app_name(app);
      _core.notify(_scenario_id, H, ha_resource_n::whole_machine(_core, app) ? "ER00320" : "ER00319");
      // The rollback stops the scenario and returns the peer to stable before this host starts its
      // services again, so the peer is told to stand down first.
      _core.stop_scenario(_scenario_id, H, false);
      z_command_c stable = so::command(z_cmd::set_ha_state);
      stable.data()->add_generic_value("State", static_cast<int32_t>(0));
      if (!_core.send_ha_command(*conf, peer, stable)) ZKTR_PRINT(TR_ERROR, "Unable to move peer to HA stable\n");
      set_state(ha_host_stats_c::st_taking_over);
      if (so::flag_or(*conf, scenario_row::switchover_automatic, true)) {
        // The descriptor carries the database tree but no service list, unlike the one used for
        // stopping.
        zkha_c::app_check_s again = move_app(*conf, _scenario_id, H, true, false);
        const bool db = ha_resource_n::own_services(_core, app);
        if (db && !hyper_v)
          _core.notify(_scenario_id, H, move_named("IR00302", name));
        else if (file_server)
          _core.notify(_scenario_id, H, "IR00298");
        if (_core.start_services(again, false)) {
          // The virtual machine case is tested before db because both can hold for one
          // application. Its success notice goes to host 1, while the failure notice goes to this
          // host.
          if (hyper_v)
            _core.notify(_scenario_id, 1, move_named("IR00317", name));
          else if (db)
            _core.notify(_scenario_id, H, move_named("IR00304", name));
          else
            _core.notify(_scenario_id, H, "IR00300");
        } else if (hyper_v) {
          _core.notify(_scenario_id, H, move_named("ER00316", name));
        } else if (db) {
          _core.notify(_scenario_id, H, move_named("ER00303", name));
        } else if (file_server) {
          _core.notify(_scenario_id, H, "WR00299");
        }
      }
      const so::script_s to_standby = so::script(*conf, scenario_row::active_to_stand_by_status,
                                                 scenario_row::active_to_stand_by_path,
                                                 scenario_row::active_to_stand_by_args);
      // Runs after a failed move even when automatic switch-over is off or the services did not
      // start again, and its result does not change the outcome.
      if (to_standby.on)
        _core.execute_script(_scenario_id, H, to_standby.path.c_str(), to_standby.args.c_str(), true, nullptr,
                             nullptr);
      set_state(ha_host_stats_c::st_stable);
    }
  }
  // Pairs with get_host_stats at the top. Every route reaches this point because none of the
  // branches returns early.
  if (stats) stats->release();
  return result;
}

// Stops the application's services when automatic switch-over is on, then runs the user's stop
// script. False sends _work into its rollback; it comes from a failed stop of a virtual machine or
// of an application with its own services, or from a failed script.
bool task_start_move_resources_c::_start_move_res(scenario_conf_c& conf) {
  ZKTR_ENTRY("task_start_move_resources_c::_start_move_res");
  const uint64_t H = _host_index;
  const int32_t app = static_cast<int32_t>(conf.application());
  const bool hyper_v = ha_resource_n::virtual_machine(_core, app), file_server = ha_resource_n::file_shares(_core, app);
  const std::string name = so::app_name(app);
  const bool db = ha_resource_n::own_services(_core, app);
  // The flag counts as on when the configuration does not set it. When it is off, no service is
  // touched and the stop script alone decides the result.
  if (so::flag_or(conf, scenario_row::switchover_automatic, true)) {
    if (hyper_v)
      _core.notify(_scenario_id, H, move_named("IR00314", "HyperV"));
    else if (db)
      _core.notify(_scenario_id, H, move_named("IR00308", name));
    else if (file_server)
      _core.notify(_scenario_id, H, "IR00309");
    zkha_c::app_check_s stop = move_app(conf, _scenario_id, H, true, true);
    // With computer name switching on, a file server is stopped under the configured master name.
    if (file_server && conf.scenario_flag(scenario_row::switch_comp_name_status))
      stop.name = conf.scenario_text(scenario_row::switch_comp_name_master_comp_name);
    if (_core.stop_services(stop, false)) {
      if (hyper_v)
        _core.notify(_scenario_id, H, move_named("IR00315", "HyperV"));
      else if (db)
        _core.notify(_scenario_id, H, move_named("IR00312", name));
      else if (file_server)
        _core.notify(_scenario_id, H, "IR00313");
    } else if (hyper_v) {
      _core.notify(_scenario_id, H, move_named("ER00312", "HyperV"));
      return false;
    } else if (db) {
      _core.notify(_scenario_id, H, move_named("ER00310", name));
      return false;
    } else {
      // A file server or a full system switches over all the same.
      _core.notify(_scenario_id, H, "ER00311");
    }
  }
  const so::script_s stop_db =
      so::script(conf, scenario_row::stop_db_status, scenario_row::stop_db_path, scenario_row::stop_db_args);
  // Anything but script_ok fails the move, a time-out or a script that never started included. The
  // services may already be stopped by then, which is why the rollback starts them again.
  if (stop_db.on &&
      _core.execute_script(_scenario_id, H, stop_db.path.c_str(), stop_db.args.c_str(), true, nullptr, nullptr) !=
          zkha_c::script_ok)
    return false;
  return true;
}

// Probes the application, starts it if the probe fails, runs the user's start script and probes
// again. Only a probe that reports master_ok gives true, so a successful service start is not
// enough by itself.
bool task_start_move_resources_c::_try_to_start_db(scenario_conf_c& conf) {
  ZKTR_ENTRY("task_start_move_resources_c::_try_to_start_db");
  const int32_t app = static_cast<int32_t>(conf.application());
  const bool hyper_v = ha_resource_n::virtual_machine(_core, app);
  // An application without services of its own cannot be started here; _work then goes on to its
  // other routes.
  if (!ha_resource_n::own_services(_core, app)) return false;
  const uint64_t H = _host_index;
  const std::string name = so::app_name(app);
  // Used for both probes. The database tree is included only when the configuration asks for a
  // connection to the database; otherwise the pointer is left as the descriptor sets it up.
  zkha_c::app_check_s d = move_app(conf, _scenario_id, H, conf.scenario_flag(scenario_row::switchover_connect_to_db), true);
  const so::script_s on_active =
      so::script(conf, scenario_row::on_active_status, scenario_row::on_active_path, scenario_row::on_active_args);
  // These point into the strings of on_active, which must therefore outlive both probes. Null
  // stands for no script.
  const char* path = on_active.on ? on_active.path.c_str() : nullptr;
  const char* args = on_active.on ? on_active.args.c_str() : nullptr;
  // An application that is already up needs neither a start nor the start script. No text is
  // collected, since a failure here merely leads to the start below.
  if (_core.is_alive_with_script(d, path, args, false, nullptr) == zkha_c::master_ok) return true;
  if (so::flag_or(conf, scenario_row::switchover_automatic, true)) {
    zkha_c::app_check_s up = move_app(conf, _scenario_id, H, true, false);
    if (!hyper_v) _core.notify(_scenario_id, H, move_named("IR00302", name));
    if (!_core.start_services(up, true)) {
      _core.notify(_scenario_id, H, move_named(hyper_v ? "ER00316" : "ER00303", name));
      return false;
    }
    if (hyper_v)
      _core.notify(_scenario_id, 1, move_named("IR00317", name));
    else
      _core.notify(_scenario_id, H, move_named("IR00304", name));
  }
  const so::script_s start_db =
      so::script(conf, scenario_row::start_db_status, scenario_row::start_db_path, scenario_row::start_db_args);
  // Runs whether or not the automatic start was on, so with the flag off this script is the only
  // thing here that can bring the database up.
  if (start_db.on &&
      _core.execute_script(_scenario_id, H, start_db.path.c_str(), start_db.args.c_str(), true, nullptr, nullptr) !=
          zkha_c::script_ok)
    return false;
  std::string out;
  // This second probe decides the result, and the text it collects is notified only if the
  // application is still not up.
  const uint32_t state = _core.is_alive_with_script(d, path, args, false, &out);
  if (state != zkha_c::master_ok && !out.empty()) _core.notify(_scenario_id, H, message_c("ER00337") << out.c_str());
  return state == zkha_c::master_ok;
}

namespace {

// A command of the scenario's own to a host of its tree.
void move_send(scenario_context_i& scenario, int32_t type, uint64_t to, bool automatic, uint32_t* index = nullptr) {
  z_command_c command(type, 'R', to);
  command.set_id(utl_n::sequential_number());
  command.set_from_id(scenario.host_index());
  // Optional values are left out altogether when not wanted, rather than sent as false or zero.
  if (automatic) command.data()->add_generic_value("Auto", true);
  if (index) command.data()->add_generic_value("switchover_index", *index);
  scenario.send_command(command);
}

}  // namespace

// Records what the request asks for, prepares the target host, starts the move on this host and
// finally tells the failover replica to stop its checks.
void zkha_c::start_switchover(scenario_context_i& scenario, scenario_conf_c& conf, z_data_c& values,
                              const std::string& asked_by) {
  ZKTR_ENTRY("zkha_c::start_switchover");
  const uint32_t id = scenario.scenario_id();
  ha_task_c::add_switchover_begin_time(id, plat::tick_count());
  scenario.notify("SR00181", {asked_by});
  const bool whole_machine = ha_resource_n::whole_machine(*this, conf.application());
  if (whole_machine && conf.scenario_flag(scenario_row::trafic_redirection_disable_master_network_adapters) &&
      !conf.scenario_flag(scenario_row::is_p2p))
    scenario.notify("SR00182", {});
  bool run_reverse = false;
  values.get_generic_value("run_reverse_scenario", run_reverse);
  // The old value is removed and the new one stored on every request, false included, so a choice
  // from an earlier switch-over does not carry over.
  ha_task_c::remove_run_reverse_scenario(id);
  ha_task_c::set_run_reverse_scenario(id, run_reverse);
  uint64_t target = conf.get_failover_replica_index();
  uint32_t asked = 0;
  if (values.get_generic_value("switchover_index", asked)) {
    // A requested index overrides the failover replica. With replica 2 and a requested index of 3,
    // the commands sent before the move go to host 3, while stop_is_alive below still goes to host
    // 2.
    target = asked;
    ha_task_c::remove_switchover_host_index(id);
    // Recorded before the move starts, because the task looks up its peer by scenario and falls
    // back to the failover replica when it finds 0.
    ha_task_c::set_switchover_host_index(id, target);
  }
  if (whole_machine) move_send(scenario, z_cmd::pre_switch_over, target, false);
  uint32_t index = static_cast<uint32_t>(target);
  move_send(scenario, z_cmd::clear_txf, target, false, &index);
  start_move_resources(conf);
  // Goes to the failover replica, the same host that _work addresses with start_is_alive once the
  // database is running again. A BMR restore skips it.
  if (!conf.scenario_flag(scenario_row::is_bmr_restore))
    move_send(scenario, z_cmd::stop_is_alive, conf.get_failover_replica_index(), true);
}
