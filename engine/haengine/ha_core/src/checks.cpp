// The checks of the is-alive road: whether the master host answers (one
// echo, or a connect through the NAT road), whether an application runs on
// this host, and the replica's question to the master's engine (HAIsAlive).
#include <memory>
#include <string>
#include <vector>

#include "ha_core/zkha.h"
#include "ha_core/zkha_send.h"
#include "resource_helpers.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "storage_utilities/ping.h"
#include "tlog/zktr.h"
#include "transport/nat_manager.h"
#include "transport/transport_env.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_status.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

bool check_flag(scenario_conf_c& conf, uint32_t row) {
  vkf_value_c v;
  conf.get_scenario_data(row, v);
  return !v.lookup_failed() && v.as_bool();
}

// The scenario's address of that row; 0 when it is not set.
uint32_t check_ip(scenario_conf_c& conf, uint32_t row) {
  vkf_value_c v;
  conf.get_scenario_data(row, v);
  const char* text = v.lookup_failed() ? nullptr : v.as_text();
  return text && *text ? utl_n::string_to_ip(text) : 0;
}

// A connect that only tells whether the engine at the address takes one.
class nat_probe_c : public z_sender_c {
 public:
  nat_probe_c() : z_sender_c(0, z_connect_data_c::prod_management, 0) { set_logon_gate(false); }
  ~nat_probe_c() override { shutdown(); }
};

// The highest state an answer may carry.
constexpr uint32_t state_limit = 6;

}  // namespace

bool zkha_c::host_is_alive(scenario_conf_c& conf, uint64_t host_index) {
  ZKTR_ENTRY("zkha_c::host_is_alive");
  if (!check_flag(conf, scenario_row::switchover_send_ping)) return true;
  const uint32_t ip = check_ip(conf, check_flag(conf, scenario_row::trafic_redirection_move_ip)
                                            ? scenario_row::switchover_ping_ip
                                            : scenario_row::switchover_from_replica_ping_ip);
  if (ip == 0) return true;
  char text[utl_n::ip_text_size] = "";
  utl_n::ip_to_string(ip, text);
  vkf_value_c p;
  conf.get_host_data(host_row::port, 1, p);
  const uint16_t port = p.lookup_failed() ? 0 : p.as_ushort();
  nat_manager_c* nat = transport_env().nat_manager.load();
  if (nat && port != 0 && nat->use_nat_connection(ip, port)) {
    (void)host_index;  // no proxy road between HA engines yet (the sender's too)
    ZKTR_PRINT(TR_DEBUG, "Host is-alive check for %s:%d in NAT way.\n", text, static_cast<int>(port));
    nat_probe_c probe;
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_management;
    const bool connected = probe.connect(ip, port, cd, nullptr, nullptr, false, false) == 0;
    if (probe.duplex() && probe.duplex()->is_connected()) probe.duplex()->disconnect();
    return connected;
  }
  ping_c ping;
  if (!ping._pr_pack(text, 1, 2)) {
    ZKTR_PRINT(TR_DEBUG, "Ping to %s returns false\n", text);
    return false;
  }
  return true;
}

uint32_t zkha_c::is_alive_with_script(const app_check_s& app, const char* script, const char* args, bool flag,
                                      std::string* out) {
  ZKTR_ENTRY("zkha_c::is_alive_with_script");
  if (script && *script) {
    const int32_t r = execute_script(app.scenario_id, app.host_index, script, args, false, out, nullptr);
    if (r == script_timed_out || r == script_failed) return master_db_script_error;
    if (out) out->clear();
  }
  const bool checked = app.db_tree || ha_resource_n::checked_without_tree(*this, static_cast<uint32_t>(app.app_type));
  if (checked && !is_alive(app, flag, out)) return master_db_down;
  return master_ok;
}

uint32_t zkha_c::read_is_alive_answer(z_command_c& answer, std::string* out) {
  ZKTR_ENTRY("zkha_c::read_is_alive_answer");
  unsigned result = 0;
  if (!answer.data()->get_generic_value("Result", result)) {
    ZKTR_PRINT(TR_ERROR, "No value %s in answer to %s command\n", "Result", "HAIsAlive");
    return master_no_connection;
  }
  if (result >= state_limit) {
    ZKTR_PRINT(TR_ERROR, "Unexpected value %u for %s in answer to %s command\n", result, "Result", "HAIsAlive");
    return master_no_connection;
  }
  if (out && result != master_ok) {
    utl_stream_c message;
    if (answer.data()->get_generic_value("Message", message) && message.is_not_empty())
      *out = message.c_str();
    else
      *out = message_c("EG00346").text();
  }
  return result;
}

uint32_t zkha_c::is_peer_db_up(scenario_conf_c& conf, const app_check_s& app, uint16_t port, const char* script,
                               const char* args, bool before_run, bool timeout_means_up, std::string* out,
                               uint32_t answer_s) {
  ZKTR_ENTRY("zkha_c::is_peer_db_up");
  z_command_c command(z_cmd::ha_is_alive, 'P', 1);
  command.set_id(utl_n::sequential_number());
  z_data_c& data = *command.data();
  data.add_generic_value("DBType", static_cast<int>(app.app_type));
  if (script) {
    data.add_generic_value("Script", script);
    if (args) data.add_generic_value("Args", args);
  }
  if (app.db_tree) {
    auto* item = new xml_item_c("db_tree");
    xml_item_c* gen = data._get_generic_node();
    if (gen && attach_db_tree_to_item(*app.db_tree, item) && xml_tree_attach(item, gen)) {
      data.add_generic_value("BeforeRun", before_run);
    } else {
      delete item;
    }
  }
  if (!app.services.empty()) {
    std::string names;
    for (const service_entry_s& e : app.services) {
      if (!e.critical) continue;
      if (!names.empty()) names += '|';
      names += e.name;
    }
    auto* item = new xml_item_c("customized_services");
    item->set_attribute("val", names.c_str());
    xml_item_c* gen = data._get_generic_node();
    if (!gen || !xml_tree_attach(item, gen)) delete item;
  }
  zkha_send_c sender;
  z_command_c answer;
  // Only an engine that took the connection and then kept the answer may
  // count as up: one whose connect timed out is not reached at all.
  if (const int32_t rc = sender.connect_as(z_connect_data_c::prod_ha, app.scenario_id, app.host_index, app.address,
                                           port);
      rc != 0) {
    ZKTR_PRINT(TR_DEBUG, "Error %d while connecting to send IsAlive command to master\n", static_cast<int>(rc));
    return master_no_connection;
  }
  int32_t rc = 0;
  if (answer_s) {
    uint32_t handle = 0;
    rc = sender.send_command_async(command, handle);
    if (rc == 0) rc = sender.send_command_sync(handle, &answer, answer_s);
  } else {
    rc = sender.send_command_sync(command, &answer);
  }
  if (rc == zknet_timeout && timeout_means_up) {
    ZKTR_PRINT(TR_DEBUG, "Timeout while sending IsAlive command to master; return ok\n");
    return master_ok;
  }
  if (rc != 0) {
    ZKTR_PRINT(TR_DEBUG, "Error %d while sending IsAlive command to master\n", static_cast<int>(rc));
    return master_no_connection;
  }
  return read_is_alive_answer(answer, out);
}
