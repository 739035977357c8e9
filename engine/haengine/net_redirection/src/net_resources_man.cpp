/*
 * Adds, removes, lists and announces the addresses a scenario moves between hosts, and works out
 * whether a host takes the master's side of a switch. The scenario's mask list is parsed by
 * _moved_ips into address and mask pairs, which _move hands to ip_man_c and the other callers
 * print or announce. Messages gathered during a move are posted afterwards under the scenario's
 * id. The direction functions are pure: they choose the scenario properties from the mode,
 * application and host numbers they are given, and touch no shared state.
 */
#include "net_redirection/net_resources_man.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "haengine_notifier/notifier.h"
#include "net_app/net_app.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "storage_utilities/ip_man.h"
#include "tlog/zktr.h"
#include "utl/notify_sink.h"

namespace {

// Rows of the "ConfigMode" enumeration.
constexpr uint32_t mode_regular = 1;
constexpr uint32_t mode_backward = 6;

// A null notifier falls back to the process-wide one, so messages are posted even when the caller
// passes none.
notifier_i& chosen(notifier_i* notifier) { return notifier ? *notifier : process_notifier(); }

// The IPMask list of the scenario (empty when absent).
vkf_string_array_c ip_mask_list(scenario_conf_c& conf) {
  // The list is returned by value because v, which was filled with it, ends with this function.
  vkf_value_c v;
  conf.get_scenario_data(scenario_row::trafic_redirection_ip_mask, v);
  return v.string_array() ? vkf_string_array_c(*v.string_array()) : vkf_string_array_c();
}

uint32_t scenario_id(scenario_conf_c& conf) {
  vkf_value_c v;
  return conf.get_scenario_data(scenario_row::scenario_id, v).as_ulong();
}

void append_dotted(utl_stream_c& out, uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
  out << text;
}

}  // namespace

net_resources_man_c::net_resources_man_c(net_res_ha_core_i* core, uint64_t platform_host_index, notifier_i* notifier)
    : _platform_host_index(platform_host_index), _core(core), _notifier(notifier) {}

net_resources_man_c::~net_resources_man_c() { ZKTR_ENTRY("net_resources_man_c::~net_resources_man_c"); }

void net_resources_man_c::_schedule_dns_scavenging(uint32_t scenario_id, uint64_t host_index, uint32_t dns_server,
                                                   const char* host_name) {
  ZKTR_ENTRY("net_resources_man_c::_schedule_dns_scavenging");
  // Without a core the request is traced and dropped; the function returns nothing, so the caller
  // isn't told.
  if (!_core) {
    ZKTR_PRINT(TR_ERROR, "No HA core to schedule DNS scavenging for %s\n", host_name ? host_name : "");
    return;
  }
  _core->schedule_dns_scavenging_task(scenario_id, host_index, dns_server, host_name);
}

// Reads a row stored either as a number or as an enumeration name. Empty text or text of digits is
// read as a number, so "6" gives 6; other text is looked up by name, and an unknown name gives the
// enumeration's count rather than a negative index.
uint32_t net_resources_man_c::scenario_enum(scenario_conf_c& conf, uint32_t row, uint32_t enumeration) {
  vkf_value_c v;
  conf.get_scenario_data(row, v);
  const std::string text = v.text_or_empty();
  if (text.empty() || std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return v.as_ulong();
  const int64_t index = v.to_enum_index(enumeration);
  return index >= 0 ? static_cast<uint32_t>(index) : static_cast<uint32_t>(vkf_enum_count(enumeration));
}

// With failover_replica 2, host 1 works toward the master in mode 1 and host 2 does in mode 6. A
// mode other than these two gives false for every host.
bool net_resources_man_c::works_toward_master(uint32_t config_mode, uint64_t host_index, uint64_t failover_replica) {
  return (config_mode == mode_regular && host_index == 1) ||
         (config_mode == mode_backward && host_index == failover_replica);
}

net_res_direction_s net_resources_man_c::direction(uint32_t config_mode, uint32_t application, uint64_t host_index,
                                                   uint64_t failover_replica, bool is_p2p, bool replica_on_ec2) {
  net_res_direction_s d;
  const bool hyper_v = application == VKF_APP_HYPER_V;
  d.toward_master = works_toward_master(config_mode, host_index, failover_replica);
  d.name_property = hyper_v ? "VirtualMachineFQName" : "MasterFQName";
  if (d.toward_master) {
    d.list_property = hyper_v ? "VirtualMachineIPOnMasterinDNS" : "MasterIPinDNS";
    return d;
  }
  // The condition groups as (hyper_v || is_p2p), so a P2P scenario reads the virtual machine's
  // list whatever its application.
  d.list_property = hyper_v || is_p2p ? "VirtualMachineIPOnReplicainDNS" : "ReplicaIPinDNS";
  // A full-system replica has no list property: the flag tells the caller to use the adapters'
  // addresses, and the name chosen above is cleared. P2P with the replica on EC2 is the exception
  // and keeps VirtualMachineIPOnReplicainDNS.
  if (application == VKF_APP_FULL_SYSTEM && !(is_p2p && replica_on_ec2)) {
    d.full_system_adapters = true;
    d.list_property = "";
  }
  return d;
}

void net_resources_man_c::_moved_ips(const vkf_string_array_c& list, value_list_ct<ip_mask_s>& out) {
  ZKTR_ENTRY("net_resources_man_c::_moved_ips");
  for (uint64_t i = 0; i < list.count(); ++i) {
    uint32_t ip = 0, mask = 0;
    // An entry that doesn't parse is traced and skipped, so the result can be shorter than the
    // list while the remaining entries are still used.
    if (!vkf_value_c::parse_ip_range_entry(list, i, &ip, &mask)) {
      ZKTR_PRINT(TR_ERROR, "Unexpected ip %s\n", list.at(i) ? list.at(i) : "");
      continue;
    }
    out.append({ip, mask});
  }
}

void net_resources_man_c::_moved_ips_to_string(const vkf_string_array_c& list, utl_stream_c& out) {
  value_list_ct<ip_mask_s> ips;
  _moved_ips(list, ips);
  bool first = true;
  ip_mask_s m{};
  for (bool ok = ips.first(m); ok; ok = ips.next(m, false)) {
    if (!first) out << ", ";
    first = false;
    append_dotted(out, m.ip);
    out << "/";
    append_dotted(out, m.mask);
  }
}

void net_resources_man_c::_scenario_moved_ips_to_string(scenario_conf_c& conf, utl_stream_c& out) {
  ZKTR_ENTRY("net_resources_man_c::_scenario_moved_ips_to_string");
  _moved_ips_to_string(ip_mask_list(conf), out);
}

bool net_resources_man_c::_move(scenario_conf_c& conf, uint64_t host_index, bool add, notifier_i* notifier,
                                net_res_holder_e holder, const std::function<void()>& free) {
  value_list_ct<ip_mask_s> ips;
  _moved_ips(ip_mask_list(conf), ips);
  ptr_list_ct<message_c> messages;
  ip_man_c man;
  // The probe matters when adding; removal uses neither it nor the free callback.
  const ip_probe_s& probe = holder == net_res_holder_e::released ? ip_man_c::probe_released
                            : holder == net_res_holder_e::lost   ? ip_man_c::probe_lost
                                                                 : ip_man_c::probe_unknown;
  const bool ok =
      add ? man.add_ip_addresses(ips, messages, true, probe, free) : man.remove_ip_addresses(ips, messages, true);
  const uint32_t id = scenario_id(conf);
  // Messages are posted whether the move succeeded or not, and before the list is emptied, because
  // each post reads the message through its pointer.
  for (message_c* m = messages.first(); m; m = messages.next()) chosen(notifier).post(id, host_index, *m);
  messages.remove_all();
  return ok;
}

bool net_resources_man_c::_add_ip_addresses(scenario_conf_c& conf, uint64_t host_index, notifier_i* notifier,
                                            net_res_holder_e holder, const std::function<void()>& free) {
  ZKTR_ENTRY("net_resources_man_c::_add_ip_addresses");
  return _move(conf, host_index, true, notifier, holder, free);
}

bool net_resources_man_c::_remove_ip_addresses(scenario_conf_c& conf, uint64_t host_index, notifier_i* notifier) {
  ZKTR_ENTRY("net_resources_man_c::_remove_ip_addresses");
  return _move(conf, host_index, false, notifier);
}

bool net_resources_man_c::announce_net_res(scenario_conf_c& conf) {
  ZKTR_ENTRY("net_resources_man_c::announce_net_res");
  vkf_value_c v;
  // With address moving switched off there is nothing to announce, and that counts as success.
  if (!conf.get_scenario_data(scenario_row::trafic_redirection_move_ip, v).as_bool()) return true;
  value_list_ct<ip_mask_s> moved;
  _moved_ips(ip_mask_list(conf), moved);
  value_list_ct<unsigned long> ips;
  ip_mask_s m{};
  bool any = false;
  // The comma expression sets any after each append, so it stays false for an empty list and the
  // announcement below is skipped. Masks are dropped here, since the announcement takes bare
  // addresses.
  for (bool ok = moved.first(m); ok; ok = moved.next(m, false), any = true) ips.append(m.ip);
  if (any) ip_man_c()._declare_new_ip_addresses(ips);
  return true;
}
