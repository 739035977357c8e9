#include "ha_core/ha_recv.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ha_core/resource_tasks.h"
#include "ha_core/zkha.h"
#include "resource_helpers.h"
#include "haengine_notifier/notifier.h"
#include "net_redirection/net_resources_man.h"
#include "network_services/dns_utils.h"
#include "network_services/service_mng.h"
#include "platform/clock.h"
#include "platform/scm.h"
#include "platform/last_error.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/ha_stats.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/typed_list.h"
#include "utl/xml_item.h"

namespace {

// More names than a host has services are not checked.
constexpr size_t max_custom_services = 1024;
// The start type recorded when it cannot be read.
constexpr uint32_t unknown_start_type = 5;
constexpr int64_t critical_start_wait_ms = 5000;

// The command's own answer (an empty one when the command makes none).
z_command_c* answer_to(const z_command_c& command) { return command.answer_to_sender(); }

const char* name_of(const z_command_c& command) {
  const char* n = z_command_c::name_by_type(command.get_type());
  return n ? n : "";
}

// The addresses the scenario gives one host: its data address and its address.
bool host_has_address(scenario_conf_c& conf, uint64_t host, const char* address) {
  utl_stream_c data_ip;
  const char* d = conf.get_host_data_ip(host, data_ip);
  if (d && strcmp(d, address) == 0) return true;
  vkf_value_c ip;
  conf.get_host_data(host_row::ip, host, ip);
  return !ip.lookup_failed() && ip.as_text() && strcmp(ip.as_text(), address) == 0;
}

// The names of a "|"-separated text, empty ones dropped; bounded, as the
// text comes from the peer.
std::vector<std::string> split_names(const std::string& list) {
  std::vector<std::string> names;
  for (size_t from = 0; from <= list.size() && names.size() < max_custom_services;) {
    size_t bar = list.find('|', from);
    if (bar == std::string::npos) bar = list.size();
    if (bar > from) names.push_back(list.substr(from, bar - from));
    from = bar + 1;
  }
  return names;
}

// Each critical monitored service of a full-system scenario runs, or is
// started up to three times, five seconds apart; false with the display
// name of the first that does not run.
bool critical_services_run(scenario_conf_c& conf, std::string& down) {
  ZKTR_ENTRY("critical_services_run");
  ptr_list_ct<service_entry_s> services;
  conf.get_monitor_service_list(services);
  bool all = true;
  for (service_entry_s* e = services.first(); e && all; e = services.next(e)) {
    if (!e->critical) continue;
    plat::scm::service_config_s config;
    plat::scm::service_status_s status;
    if (!plat::scm::open_service(e->name, plat::scm::SERVICE_ALL_ACCESS) ||
        !plat::scm::query_service_config(e->name, &config) || !plat::scm::query_service_status(e->name, &status)) {
      ZKTR_PRINT(TR_ERROR, "Unable to read the critical service %s: error %u\n", e->name.c_str(),
                 static_cast<unsigned>(plat::last_error()));
      down = e->second_text.empty() ? e->name : e->second_text;
      all = false;
      break;
    }
    for (int attempt = 0; attempt < 3 && status.current_state == plat::scm::SERVICE_STOPPED; ++attempt) {
      if (!plat::scm::start_service(e->name, {}))
        ZKTR_PRINT(TR_ERROR, "Unable to start the critical service %s: error %u\n", e->name.c_str(),
                   static_cast<unsigned>(plat::last_error()));
      plat::sleep_for_ms(critical_start_wait_ms);
      if (!plat::scm::query_service_status(e->name, &status)) status.current_state = plat::scm::SERVICE_STOPPED;
    }
    if (status.current_state != plat::scm::SERVICE_RUNNING &&
        status.current_state != plat::scm::SERVICE_START_PENDING) {
      down = config.display_name.empty() ? e->name : config.display_name;
      all = false;
    }
  }
  services.remove_all();
  return all;
}

}  // namespace

bool ha_recv_c::admits(zkha_c& core, uint32_t scenario_id, const char* address, std::string& why) {
  ZKTR_ENTRY("ha_recv_c::admits");
  if (!address || !*address) {
    why = "the peer's address is unknown";
    return false;
  }
  std::unique_ptr<scenario_conf_c> conf = core.get_scenario(scenario_id);
  if (!conf) {
    why = "scenario " + std::to_string(scenario_id) + " is no HA scenario of this host";
    return false;
  }
  // Bounded by the tree: a broken walk does not go on for ever.
  uint64_t host = 1;
  for (size_t seen = 0; host != 0 && seen < 4096; ++seen, host = conf->next_host_index(host))
    if (host_has_address(*conf, host, address)) return true;
  why = std::string(address) + " is no host of scenario " + std::to_string(scenario_id);
  return false;
}

ha_recv_c::ha_recv_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index)
    : z_receiver_c(host_index, 2, 0, true), _core(core), _live(core.receivers()), _scenario_id(scenario_id) {
  // The peer proved the deployment secret and is a host of the scenario: no
  // management logon on this connection.
  set_logon_gate(false);
  _live->enlist(this);
}

ha_recv_c::~ha_recv_c() {
  // The core may be gone: an engine's stop ends the connection, and the
  // transport deletes its receiver after the core waited for that end.
  _live->forget(this);
  shutdown();
}

void ha_recv_c::_on_reset_connection(bool& destroy) { destroy = true; }

bool ha_recv_c::_on_receive_z_command(z_command_c& command, z_command_c** answer) {
  ZKTR_ENTRY("ha_recv_c::_on_receive_z_command");
  ZKTR_PRINT(TR_DEBUG, "Received %scommand %s ID %llu\n", command.is_answer() ? "answer to " : "", name_of(command),
             static_cast<unsigned long long>(command.id()));
  if (command.is_answer()) return true;
  switch (command.get_type()) {
    case z_cmd::stop_is_alive:
      if (answer) *answer = answer_to(command);
      // Without statistics: the scenario's queued ping tasks go.
      _core.stop_is_alive_checks(_scenario_id, own_id(), nullptr, 1);
      break;
    case z_cmd::get_ha_timestamp: {
      if (!answer) break;
      *answer = answer_to(command);
      uint32_t own = 0, other = 0;
      if (_core.takeover_under_way(_scenario_id)) {
        other = 4294967295u;
      } else {
        own = _core.get_scenario_timestamp(_scenario_id, &other);
      }
      (*answer)->data()->add_generic_value("HATimestamp", own);
      (*answer)->data()->add_generic_value("Timestamp", other);
      break;
    }
    case z_cmd::ha_announce_net_res:
      // No answer; a scenario the core does not hold has nothing to announce.
      if (std::unique_ptr<scenario_conf_c> conf = _core.get_scenario(_scenario_id))
        net_resources_man_c::announce_net_res(*conf);
      else
        ZKTR_PRINT(TR_DEBUG, "%s: scenario %u is not held here\n", name_of(command), _scenario_id);
      break;
    case z_cmd::ha_reboot: {
      // No answer: the task reboots this host when it is due, through the recorder.
      reboot_s r = read_reboot(command);
      if (!r.post) break;
      auto* task = new task_reboot_c(_core, _scenario_id, own_id(), r.host_name.c_str(), r.type);
      task->set_db_tree(std::move(r.db_tree));
      _core.post_task(_scenario_id, task);
      break;
    }
    case z_cmd::ha_change_dns_flag: {
      bool add = true;
      if (!answer) break;
      *answer = answer_to(command);
      bool result = false;
      std::string message;
      if (!command.data()->get_generic_value("Add_v_remove", add)) {
        message = message_c("EG00345").text();
      } else {
        // On the receiver's thread: the flag scripts in the host root's "tmp".
        dns_utils_c dns;
        utl_stream_c why;
        bool changed = true;
        result = add ? dns.add_update_DNS_flag(why, &changed) : dns.remove_update_DNS_flag(why, &changed);
        message = why.is_not_empty() ? why.c_str() : "";
      }
      (*answer)->data()->add_generic_value("Result", result);
      (*answer)->data()->add_generic_value("Message", message.c_str());
      break;
    }
    case z_cmd::ha_recover_res:
      // No answer: the peer learns the outcome from the task's notifications.
      _core.post_task(_scenario_id, new task_recover_resources_c(_core, _scenario_id, own_id(), false));
      break;
    case z_cmd::start_ha_scenario:
      _on_command_start_ha_scenario(command);
      break;
    case z_cmd::ha_move_ha_resources:
      _on_command_move_ha_resources(command);
      break;
    case z_cmd::ha_changes_replicated:
      _on_command_changes_replicated(command);
      break;
    case z_cmd::ha_is_alive: {
      z_command_c* made = answer_to(command);
      _on_command_is_alive(command, *made);
      if (answer)
        *answer = made;
      else
        delete made;
      break;
    }
    case z_cmd::set_ha_state:
      _on_command_set_ha_state(command);
      break;
    default: {
      const std::string type = std::to_string(command.get_type());
      message_c m("ER00177");
      m << type.c_str();
      notifier_c::_inst().notify(static_cast<int32_t>(_scenario_id), own_id(), m);
      return false;
    }
  }
  return true;
}

void ha_recv_c::_on_command_is_alive(z_command_c& command, z_command_c& answer) {
  ZKTR_ENTRY("ha_recv_c::_on_command_is_alive");
  z_data_c& data = *command.data();
  int type = 0;
  if (!data.get_generic_value("DBType", type)) {
    ZKTR_PRINT(TR_ERROR, "No value %s in %s command\n", "DBType", "HAIsAlive");
    return;
  }
  if (static_cast<uint32_t>(type) >= static_cast<uint32_t>(application_count)) {
    ZKTR_PRINT(TR_ERROR, "Unexpected value %u of %s in %s command\n", static_cast<unsigned>(type), "DBType",
               "HAIsAlive");
    return;
  }
  xml_item_c* gen = data._find_generic_node();
  std::unique_ptr<db_conf_c> db_tree;
  bool before_run = false;
  if (xml_item_c* tree = gen ? gen->child_named("db_tree") : nullptr) {
    db_tree = std::make_unique<db_conf_c>();
    if (!db_tree_import_item(*db_tree, tree, false)) {
      ZKTR_PRINT(TR_ERROR, "Unable to unserialize db conf from xml\n");
      db_tree.reset();
    }
    if (!data.get_generic_value("BeforeRun", before_run))
      ZKTR_PRINT(TR_ERROR, "No value %s in %s command\n", "BeforeRun", "HAIsAlive");
  }
  std::unique_ptr<scenario_conf_c> conf = _core.get_scenario(_scenario_id);
  if (conf && ha_resource_n::whole_machine(_core, conf->application())) {
    std::string down;
    if (!critical_services_run(*conf, down)) {
      message_c m("SF00151");
      m << down.c_str();
      answer.data()->add_generic_value("Result", static_cast<unsigned>(4));
      answer.data()->add_generic_value("Message", m.text());
      return;
    }
  }
  // Only this host's own check script runs: a peer names none for it.
  std::string script, args;
  _own_check_script(conf.get(), data, script, args);
  zkha_c::app_check_s app;
  app.app_type = type;
  app.scenario_id = _scenario_id;
  app.host_index = own_id();
  app.address = duplex() ? duplex()->socket().local_ip : 0;
  app.db_tree = db_tree.get();
  if (xml_item_c* item = gen ? gen->child_named("customized_services") : nullptr) {
    const char* text = item->attribute_text("val");
    if (!text) ZKTR_PRINT(TR_ERROR, "Unable to get custom services from peer");
    for (const std::string& name : split_names(text ? text : "")) {
      service_mng_c scm;
      utl_stream_c err;
      bool failed = false;
      uint32_t start_type = 0;
      scm.is_auto_start(name.c_str(), &failed, err, &start_type);
      if (failed) {
        ZKTR_PRINT(TR_ERROR, "Fail to check %s auto_start mode, reason:%s\n", name.c_str(), err.c_str());
        start_type = unknown_start_type;
      }
      app.services.emplace_back(name.c_str(), true, 0u, false, "", start_type);
    }
  }
  std::string message;
  const uint32_t result =
      _core.is_alive_with_script(app, script.empty() ? nullptr : script.c_str(), args.c_str(), before_run, &message);
  answer.data()->add_generic_value("Result", static_cast<unsigned>(result));
  if (result != zkha_c::master_ok && !message.empty()) answer.data()->add_generic_value("Message", message.c_str());
}

void ha_recv_c::_own_check_script(scenario_conf_c* conf, z_data_c& data, std::string& script, std::string& args) {
  ZKTR_ENTRY("ha_recv_c::_own_check_script");
  utl_stream_c peer_script, peer_args;
  if (!data.get_generic_value("Script", peer_script)) return;
  data.get_generic_value("Args", peer_args);
  vkf_value_c on;
  if (conf) conf->get_scenario_data(scenario_row::on_active_status, on);
  // A script switched off in this host's configuration does not run either.
  if (conf && (on.lookup_failed() || on.as_bool())) {
    vkf_value_c path, arguments;
    conf->get_scenario_data(scenario_row::on_active_path, path);
    conf->get_scenario_data(scenario_row::on_active_args, arguments);
    if (!path.lookup_failed() && path.as_text()) script = path.as_text();
    if (!arguments.lookup_failed() && arguments.as_text()) args = arguments.as_text();
  }
  if (script != peer_script.c_str() || args != peer_args.c_str())
    ZKTR_PRINT(TR_WARNING,
               "The peer's check script \"%s\" (arguments \"%s\") of scenario %u is not this host's: \"%s\" runs\n",
               peer_script.c_str(), peer_args.c_str(), _scenario_id, script.c_str());
}

ha_recv_c::reboot_s ha_recv_c::read_reboot(z_command_c& command) {
  ZKTR_ENTRY("ha_recv_c::read_reboot");
  z_data_c& data = *command.data();
  reboot_s r;
  utl_stream_c host;
  if (data.get_generic_value("HostName", host))
    r.host_name = host.c_str();
  else
    ZKTR_PRINT(TR_ERROR, "No value %s in command %s\n", "HostName", "HAReboot");
  int type = 0;
  if (!data.get_generic_value("Type", type)) {
    ZKTR_PRINT(TR_ERROR, "No value %s in command %s\n", "Type", "HAReboot");
  } else if (static_cast<uint32_t>(type) >= static_cast<uint32_t>(application_count)) {
    ZKTR_PRINT(TR_ERROR, "Unexpected value %u of %s in command %s\n", static_cast<unsigned>(type), "Type",
               "HAReboot");
  } else {
    r.type = type;
  }
  xml_item_c* gen = data._find_generic_node();
  if (xml_item_c* tree = gen ? gen->child_named("db_tree") : nullptr) {
    auto db = std::make_shared<db_conf_c>();
    if (db_tree_import_item(*db, tree, false))
      r.db_tree = std::move(db);
    else
      ZKTR_PRINT(TR_ERROR, "Unable to unserialize db conf from xml\n");
  }
  bool forward = true, alias = false;
  if (std::unique_ptr<scenario_conf_c> conf = _core.get_scenario(_scenario_id)) {
    vkf_value_c f, on, use;
    conf->get_scenario_data(scenario_row::is_forward, f);
    forward = f.lookup_failed() || f.as_bool();
    conf->get_scenario_data(scenario_row::switch_comp_name_status, on);
    conf->get_scenario_data(scenario_row::switch_comp_name_use_alias, use);
    alias = !on.lookup_failed() && on.as_bool() && !use.lookup_failed() && use.as_bool();
  }
  ZKTR_PRINT(TR_DEBUG, "HA reboot command: forward:%d,alias:%d\n", forward ? 1 : 0, alias ? 1 : 0);
  r.post = forward || !alias;
  return r;
}

void ha_recv_c::_on_command_set_ha_state(z_command_c& command) {
  ZKTR_ENTRY("ha_recv_c::_on_command_set_ha_state");
  int state = 0;
  if (!command.data()->get_generic_value("State", state)) {
    ZKTR_PRINT(TR_ERROR, "No value %s in command %s\n", "State", "SetHAState");
    return;
  }
  if (static_cast<uint32_t>(state) >= static_cast<uint32_t>(ha_state_count)) {
    ZKTR_PRINT(TR_ERROR, "Unexpected value %u of %s in command %s\n", static_cast<unsigned>(state), "State",
               "SetHAState");
    return;
  }
  ha_host_stats_c* stats = ha_host_stats_c::get_host_stats(_scenario_id);
  if (!stats) {
    ZKTR_PRINT(TR_ERROR, "No HA state for scenario %u\n", _scenario_id);
    return;
  }
  stats->set_state(static_cast<uint32_t>(state));
  stats->release();
}
