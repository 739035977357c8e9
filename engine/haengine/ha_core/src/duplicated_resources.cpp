// The master that may not run gives up the redirected resources it holds
// while the failover replica holds them too (a moved address, the switched
// computer name, an alias).
#include <memory>
#include <string>

#include "ha_core/ha_task.h"
#include "ha_core/resource_tasks.h"
#include "ha_core/zkha.h"
#include "ha_core/zkha_send.h"
#include "network_services/net_info.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_connect_data.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"

namespace {

// The longest file of the saved configuration a release task is given.
constexpr size_t duplicated_file_limit = 4096;

}  // namespace

bool zkha_c::resources_duplicated(scenario_conf_c& conf, const net_info_c& master, const net_info_c& replica) {
  if (conf.scenario_flag(scenario_row::trafic_redirection_move_ip)) {
    vkf_value_c v;
    conf.get_scenario_data(scenario_row::trafic_redirection_ip_mask, v);
    const vkf_string_array_c list(v);
    bool on_master = false, on_replica = false;
    for (uint64_t i = 0; i < list.count(); ++i) {
      uint32_t ip = 0, mask = 0;
      if (!vkf_value_c::parse_ip_range_entry(list, i, &ip, &mask)) continue;
      on_master = on_master || master.is_ip_present(ip);
      on_replica = on_replica || replica.is_ip_present(ip);
      if (on_master && on_replica) return true;
    }
  }
  if (conf.scenario_flag(scenario_row::switch_comp_name_status)) {
    const std::string name = conf.scenario_text(scenario_row::switch_comp_name_master_comp_name);
    if (!name.empty() && utl_n::utf8_stricmp(master.host_name().c_str(), name.c_str()) == 0 &&
        utl_n::utf8_stricmp(replica.host_name().c_str(), name.c_str()) == 0)
      return true;
  }
  if (conf.scenario_flag(scenario_row::trafic_redirection_switch_alias) && master.optional_names_supported() &&
      replica.optional_names_supported()) {
    vkf_value_c v;
    conf.get_scenario_data(scenario_row::trafic_redirection_alias_name, v);
    const vkf_string_array_c names(v);
    bool on_master = false, on_replica = false;
    for (uint64_t i = 0; i < names.count(); ++i) {
      const char* n = names.at(i);
      if (!n || !*n) continue;
      on_master = on_master || master.is_alias_present(n);
      on_replica = on_replica || replica.is_alias_present(n);
      if (on_master && on_replica) return true;
    }
  }
  return false;
}

bool zkha_c::_host_net_info(scenario_conf_c& conf, net_info_c& out) {
  char text[utl_n::ip_text_size];
  return out._init(utl_n::ip_to_string(conf.get_host_data_ip_address(1), text), 15, nullptr, nullptr, nullptr);
}

bool zkha_c::_peer_net_info(scenario_conf_c& conf, uint64_t host_index, net_info_c& out) {
  ZKTR_ENTRY("zkha_c::_peer_net_info");
  vkf_value_c v;
  const uint32_t id = conf.get_scenario_data(scenario_row::scenario_id, v).as_uint();
  const uint32_t descendant = conf.get_scenario_data(scenario_row::descendant_id, v).as_uint();
  conf.get_host_data(host_row::port, host_index, v);
  const uint16_t port = v.lookup_failed() ? 0 : v.as_ushort();
  zkha_send_c sender;
  if (sender.connect_as(z_connect_data_c::prod_management, descendant, 1, conf.get_host_data_ip_address(host_index),
                        port) != 0) {
    ZKTR_PRINT(TR_WARNING, "sc(%u) unable to connect replica\n", id);
    return false;
  }
  z_command_c ask(z_cmd::get_net_info, 'P', 1);
  ask.set_id(utl_n::sequential_number());
  z_command_c answer;
  const int32_t rc = sender.send_command_sync(ask, &answer);
  if (rc != 0) {
    ZKTR_PRINT(TR_WARNING, "sc(%u) unable to get replica information\n", id);
    return false;
  }
  xml_item_c* gen = answer.data()->_get_generic_node();
  xml_item_c* item = gen ? gen->child_named("NetInfo") : nullptr;
  if (!item) {
    ZKTR_PRINT(TR_WARNING, "sc(%u) unable to load replica information\n", id);
    return false;
  }
  if (!out.from_xml(item)) {
    ZKTR_PRINT(TR_WARNING, "sc(%u) unable to convert to replica information\n", id);
    return false;
  }
  return true;
}

bool zkha_c::release_net_resource(scenario_conf_c& conf, uint64_t host_index, const char* file) {
  ZKTR_ENTRY("zkha_c::release_net_resource");
  if (host_index != 1) return true;
  vkf_value_c v;
  const uint32_t id = conf.get_scenario_data(scenario_row::scenario_id, v).as_uint();
  if (!conf.scenario_flag(scenario_row::trafic_redirection_move_ip) &&
      !conf.scenario_flag(scenario_row::switch_comp_name_status) &&
      !conf.scenario_flag(scenario_row::trafic_redirection_switch_alias))
    return true;
  ZKTR_PRINT(TR_DEBUG, "sc(%u) start detect network information\n", id);
  net_info_c master;
  if (!_host_net_info(conf, master)) {
    ZKTR_PRINT(TR_WARNING, "sc(%u) unable to get master information\n", id);
    return false;
  }
  const uint64_t replica = conf.get_failover_replica_index();
  net_info_c peer;
  if (!_peer_net_info(conf, replica, peer)) return false;
  if (resources_duplicated(conf, master, peer)) {
    char text[utl_n::ip_text_size];
    ZKTR_PRINT(TR_DEBUG, "sc(%u)'s master(%s) release resource\n", id,
               utl_n::ip_to_string(conf.get_host_data_ip_address(1), text));
    // Not for the descendant; the Exchange SPNs go on a cluster node only,
    // which this host never is; quiet when a resource is missing, StopDB run.
    auto* task = new task_release_net_res_c(*this, conf, 1, false, false, true, true);
    // The release fills it, the reboot task behind it on the queue reads it.
    auto result = std::make_shared<z_data_c>();
    task->set_command_data(result);
    if (file && std::string(file).size() < duplicated_file_limit) task->set_scenario_file(file);
    post_task(id, task);
    reboot_after_so(conf, 1, result, nullptr);
  }
  ZKTR_PRINT(TR_DEBUG, "sc(%u) stop detect network information\n", id);
  return true;
}
