#include "ha_core/ha_recv.h"

#include <cstring>
#include <memory>
#include <string>

#include "ha_core/zkha.h"
#include "haengine_notifier/notifier.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/ha_stats.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/message.h"
#include "utl/stream.h"

namespace {

// The command's own answer (an empty one when the command makes none).
z_command_c* answer_to(const z_command_c& command) {
  z_command_c* a = command.create_answer(command.from_id());
  if (!a) {
    a = new z_command_c(command.get_type(), 'R', command.from_id());
    a->set_answer(true);
    a->set_id(command.id());
  }
  return a;
}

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
    : z_receiver_c(host_index, 2, 0, true), _core(core), _scenario_id(scenario_id) {
  // The peer proved the deployment secret and is a host of the scenario: no
  // management logon on this connection.
  set_logon_gate(false);
}

ha_recv_c::~ha_recv_c() { shutdown(); }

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
      if (_core.if_scenario_blocked(_scenario_id)) {
        other = 4294967295u;
      } else {
        own = _core.get_scenario_timestamp(_scenario_id, &other);
      }
      (*answer)->data()->add_generic_value("HATimestamp", own);
      (*answer)->data()->add_generic_value("Timestamp", other);
      break;
    }
    case z_cmd::ha_announce_net_res:
      // No answer; the network-resource manager is not on this host yet.
      ZKTR_PRINT(TR_ERROR, "No network resources manager on this host: %s of scenario %u does nothing\n",
                 name_of(command), _scenario_id);
      break;
    case z_cmd::start_ha_scenario:
    case z_cmd::ha_recover_res:
    case z_cmd::ha_reboot:
    case z_cmd::ha_change_dns_flag:
    case z_cmd::ha_move_ha_resources:
    case z_cmd::ha_changes_replicated:
      _not_available(command, answer);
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

void ha_recv_c::_not_available(z_command_c& command, z_command_c** answer) {
  ZKTR_ENTRY("ha_recv_c::_not_available");
  ZKTR_PRINT(TR_ERROR, "Command %s is not available on this host (scenario %u)\n", name_of(command), _scenario_id);
  if (!answer) return;
  *answer = answer_to(command);
  message_c m("ER09901");
  m << name_of(command);
  (*answer)->data()->add_generic_value("Result", false);
  (*answer)->data()->add_generic_value("Message", m.text());
}

void ha_recv_c::_on_command_is_alive(z_command_c& command, z_command_c& answer) {
  ZKTR_ENTRY("ha_recv_c::_on_command_is_alive");
  int type = 0;
  if (!command.data()->get_generic_value("DBType", type)) {
    ZKTR_PRINT(TR_ERROR, "No value %s in %s command\n", "DBType", "HAIsAlive");
    return;
  }
  if (static_cast<uint32_t>(type) >= static_cast<uint32_t>(application_count)) {
    ZKTR_PRINT(TR_ERROR, "Unexpected value %u of %s in %s command\n", static_cast<unsigned>(type), "DBType",
               "HAIsAlive");
    return;
  }
  // The application check is not on this host yet: no result (a peer never
  // reads an unchecked application as alive or as dead), and why.
  ZKTR_PRINT(TR_ERROR, "Command %s is not available on this host (scenario %u)\n", name_of(command), _scenario_id);
  message_c m("ER09901");
  m << name_of(command);
  answer.data()->add_generic_value("Message", m.text());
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
