// The master's DNS records after an Exchange fail-over whose automatic DNS
// redirection is off: switched when the DNS servers already name the replica
// (a forward scenario after a switch-over) or the master is down and the
// Exchange helper asks for it. At most one query, one ping and one request.
#include <string>
#include <vector>

#include "application_services/db_service_mng.h"
#include "application_services/ex2k7_stub.h"
#include "net_app/net_app.h"
#include "net_redirection/net_resources_man.h"
#include "network_services/net_info.h"
#include "network_services/ns_chat.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "storage_utilities/ping.h"
#include "tlog/zktr.h"
#include "utl/utl_n.h"

namespace {

constexpr int32_t svdns_ping_wait_s = 2;

// A row that holds no string array gives an empty list. Null entries become empty strings, so the
// positions stay as in the row.
std::vector<std::string> svdns_list(scenario_conf_c& conf, uint32_t row) {
  vkf_value_c v;
  conf.get_scenario_data(row, v);
  std::vector<std::string> out;
  if (const vkf_string_array_c* list = v.string_array())
    for (uint64_t i = 0; i < list->count(); ++i) out.emplace_back(list->at(i) ? list->at(i) : "");
  return out;
}

// The first server's A records of the master equal the replica's addresses.
bool svdns_names_replica(scenario_conf_c& conf, const std::string& master) {
  ZKTR_ENTRY("db_service_mng_c::_auto_adjust_DNS");
  std::vector<uint32_t> expected;
  // Entries that do not parse as an address are dropped, and only the address part is compared
  // later, not the mask.
  for (const std::string& e : svdns_list(conf, scenario_row::redirect_dns_replica_ip_in_dns)) {
    uint32_t address = 0, mask = 0;
    if (net_app_n::string_to_ip_mask(e.c_str(), &address, &mask)) expected.push_back(address);
  }
  const std::vector<std::string> servers = svdns_list(conf, scenario_row::redirect_dns_dns_server_ips);
  // Each false from here on means "not shown to name the replica", whether the server is missing,
  // its address is unusable or the query fails. The caller then falls back to the ping.
  if (servers.empty()) return false;
  const uint32_t server = utl_n::string_to_ip(servers.front().c_str());
  if (!server) return false;
  ns_chat_c dns(server);
  std::vector<uint32_t> found;
  if (dns.query_A_rec(master.c_str(), &found) != 0) return false;
  return net_info_c::are_ips_identical(found, expected);
}

}  // namespace

// Returns false only when a switch was tried and failed. Every case with nothing to do, incomplete
// scenario data included, returns true, so true does not mean that the records were changed.
bool db_service_mng_c::_auto_adjust_DNS(scenario_conf_c& conf) {
  ZKTR_ENTRY("db_service_mng_c::_auto_adjust_DNS");
  vkf_value_c v;
  const uint32_t id = uint32_t(conf.get_scenario_data(scenario_row::scenario_id, v).as_uint());
  const std::string master = conf.scenario_text(scenario_row::switchover_master_fq_name);
  const std::string replica = conf.scenario_text(scenario_row::switchover_replica_fq_name);
  if (master.empty() || replica.empty()) {
    ZKTR_PRINT(TR_DEBUG, "scenario(%u)'s fqdn is incorrect.\n", id);
    return true;
  }
  bool names_replica = false;
  // The flag is tested first, so the DNS query goes out only in a forward scenario.
  if (conf.scenario_flag(scenario_row::is_forward) && svdns_names_replica(conf, master)) {
    ZKTR_PRINT(TR_DEBUG, "DNS has been switchover and it should be adjusted during forward\n");
    names_replica = true;
  }
  // When DNS already names the replica, this block is skipped and the switch goes ahead even if
  // the master is up.
  if (!names_replica) {
    const std::string ping_ip = conf.scenario_text(scenario_row::switchover_from_master_ping_ip);
    if (ping_ip.empty()) {
      ZKTR_PRINT(TR_DEBUG, "scenario(%u) is incorrect.\n", id);
      return true;
    }
    ping_c ping;
    // One answered ping is enough to leave the records alone, because the master can still serve
    // under its own name.
    if (ping._pr_pack(ping_ip.c_str(), 1, svdns_ping_wait_s)) {
      ZKTR_PRINT(TR_DEBUG, "Ping to %s returns true, master is alive\n", ping_ip.c_str());
      return true;
    }
    ZKTR_PRINT(TR_DEBUG, "Ping to %s returns false, master is down\n", ping_ip.c_str());
    // Without a helper there is nobody to ask for the switch, which counts as a no. The order
    // matters, since the pointer is tested before it is used.
    if (!_ex2k7 || !_ex2k7->is_switch_DNS(master.c_str(), replica.c_str())) {
      ZKTR_PRINT(TR_DEBUG, "scenario(%u) doesn't need to redirection DNS.\n", id);
      return true;
    }
  }
  net_resources_man_c man(nullptr, 0, _notifier);
  if (man._switch_DNS(conf, 1)) {
    // Runs only after a successful switch, and its outcome does not alter the result.
    net_resources_man_c::_flush_dns();
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Fail to auto switch DNS in scenario%u\n", id);
  return false;
}
