// Whether this host holds the master's configured network identity: the
// moved addresses, the DNS records, the computer name, then the aliases,
// each of which may decide. Nothing is changed.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "authentication/net_names.h"
#include "ms_cluster/ms_cluster.h"
#include "net_redirection/net_resources_man.h"
#include "network_services/dns_utils.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "storage_utilities/comp_rename.h"
#include "storage_utilities/ip_man.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/string_list.h"

namespace {

constexpr uint32_t presence_mode_backward = 6;

bool presence_flag(scenario_conf_c& conf, uint32_t row) {
  vkf_value_c v;
  return conf.get_scenario_data(row, v).as_bool();
}

// The entries of a list that are plain dotted addresses (one with a prefix
// length matches nothing here).
std::vector<uint32_t> presence_plain_addresses(scenario_conf_c& conf, uint32_t row) {
  vkf_value_c v;
  conf.get_scenario_data(row, v);
  std::vector<uint32_t> out;
  if (const vkf_string_array_c* list = v.string_array())
    for (uint64_t i = 0; i < list->count(); ++i) {
      in_addr a{};
      if (list->at(i) && ::inet_pton(AF_INET, list->at(i), &a) == 1) out.push_back(ntohl(a.s_addr));
    }
  return out;
}

// One shared address is enough; if either list is empty the answer is false.
bool presence_any_in(const std::vector<uint32_t>& wanted, const std::vector<uint32_t>& records) {
  return std::any_of(wanted.begin(), wanted.end(),
                     [&](uint32_t ip) { return std::find(records.begin(), records.end(), ip) != records.end(); });
}

// Compares whole names without regard to case, so "web" matches "WEB" but not "web.corp.example".
bool presence_holds(const std::vector<std::string>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& n) { return ::strcasecmp(n.c_str(), name.c_str()) == 0; });
}

}  // namespace

// Runs the enabled steps in order until one decides. With require_all the first step found absent
// answers false; without it the first step found present answers true. Otherwise control falls to
// the next step. The computer-name step decides in both cases, so the aliases are looked at only
// when it is switched off.
bool net_resources_man_c::is_resource_present(scenario_conf_c& conf, uint64_t host_index, utl_stream_c& error,
                                              bool require_all, net_res_step_t* deciding) {
  ZKTR_ENTRY("net_resources_man_c::is_resource_present");
  // Records the step together with the answer, so every return goes through here; a caller that
  // doesn't need the step passes null.
  const auto decide = [&](net_res_step_t step, bool result) {
    if (deciding) *deciding = step;
    return result;
  };
  vkf_value_c v;
  const uint32_t mode = scenario_enum(conf, scenario_row::config_mode, VKF_ENUM_CONFIG_MODE);
  const uint32_t app = scenario_enum(conf, scenario_row::application, VKF_ENUM_APPLICATION);
  const bool is_p2p = presence_flag(conf, scenario_row::is_p2p);

  if (presence_flag(conf, scenario_row::trafic_redirection_move_ip)) {
    vkf_value_c list;
    conf.get_scenario_data(scenario_row::trafic_redirection_ip_mask, list);
    value_list_ct<ip_mask_s> ips;
    if (list.string_array()) _moved_ips(*list.string_array(), ips);
    // By the tests below, 0 counts as held in both modes and 2 only when a part is enough. A
    // result of 3 adds its message, then fails under require_all or otherwise leaves the answer to
    // the later steps.
    const int32_t held = ip_man_c().if_my_ips(ips);
    if (held == 3) error << message_c("WR00419").text();
    if (require_all && held != 0) return decide(NET_RES_IP, false);
    if (!require_all && (held == 0 || held == 2)) return decide(NET_RES_IP, true);
  }

  if (presence_flag(conf, scenario_row::redirect_dns_status)) {
    std::vector<uint32_t> records;
    bool consistent = true;
    // Without usable records this step decides at once: true only if they were inconsistent and
    // require_all is off, false in the other cases.
    if (!_get_dns_recs(conf, records, error, consistent))
      return decide(NET_RES_DNS, !consistent && !require_all);  // a switch under way counts as present
    const bool hyper_v = app == VKF_APP_HYPER_V;
    const bool master_found = presence_any_in(
        presence_plain_addresses(conf, hyper_v ? scenario_row::redirect_dns_virtual_machine_ip_on_masterin_dns
                                               : scenario_row::redirect_dns_master_ip_in_dns),
        records);
    bool replica_found = false;
    // A nonzero platform host index replaces the caller's host number, but just for the adapter
    // look-up below.
    const uint64_t replica = _platform_host_index ? _platform_host_index : host_index;
    // While the core reports the redirection as delayed, the replica's addresses aren't looked up
    // and replica_found stays false, so the conflict test below can't trigger either.
    if (!(_core && _core->is_ec2_dns_redirection_delayed(conf, host_index))) {
      std::vector<uint32_t> list;
      if (app == VKF_APP_FULL_SYSTEM && !is_p2p) {
        // Without a core the list stays empty, and the replica then counts as not found.
        if (_core) list = _core->full_system_adapter_ips(conf, replica);
      } else {
        list = presence_plain_addresses(conf, hyper_v || is_p2p
                                                  ? scenario_row::redirect_dns_virtual_machine_ip_on_replicain_dns
                                                  : scenario_row::redirect_dns_replica_ip_in_dns);
      }
      replica_found = presence_any_in(list, records);
    }
    // Records pointing at both sides can't be assigned to one host, so the answer is false even
    // when require_all is off.
    if (master_found && replica_found) {
      message_c m("ER00259");
      m << conf.get_scenario_data(scenario_row::switchover_master_fq_name, v).text_or_empty().c_str();
      error << m.text();
      return decide(NET_RES_DNS, false);
    }
    // In mode 6 a host other than 1 should hold the master's records; in any other mode host 1
    // should. For example, host 2 is checked against the master's addresses in mode 6 and against
    // the replica's in mode 1.
    const bool wants_master = (mode != presence_mode_backward && host_index == 1) ||
                              (mode == presence_mode_backward && host_index != 1);
    const bool present = wants_master ? master_found : replica_found;
    if (require_all && !present) return decide(NET_RES_DNS, false);
    if (!require_all && present) return decide(NET_RES_DNS, true);
  }

  if (presence_flag(conf, scenario_row::switch_comp_name_status)) {
    const std::string master = conf.get_scenario_data(scenario_row::switch_comp_name_master_comp_name, v).text_or_empty();
    if (_is_cluster()) {
      utl_stream_c ip;
      std::vector<std::string> names;
      // On a cluster the name belongs to a network name resource, so the names are looked up
      // through this host's address instead of comparing the computer's own name.
      if (!_cluster->get_res_prop_list(conf.get_host_data_ip(host_index, ip), ms_cluster_c::resource_network_name,
                                       &names)) {
        error << message_c("ER00260").text();
        // The returned errors are discarded; taking them empties the cluster object's list, so
        // they don't turn up in a later operation's report.
        _cluster->take_errors();
        return decide(NET_RES_COMP_NAME, false);
      }
      return decide(NET_RES_COMP_NAME, presence_holds(names, master));
    }
    utl_stream_c own;
    if (!net_names_c::get_computer_name(plat::ComputerNameNetBIOS, own)) {
      error << message_c("ER00261").text();
      return decide(NET_RES_COMP_NAME, false);
    }
    if (::strcasecmp(own.c_str(), master.c_str()) == 0) return decide(NET_RES_COMP_NAME, true);
    // Holding the master's name as an alias counts only if the scenario allows an alias in place
    // of a rename.
    if (!presence_flag(conf, scenario_row::switch_comp_name_use_alias)) return decide(NET_RES_COMP_NAME, false);
    string_list_c aliases;
    comp_rename_c().get_alias_computer_names(aliases);
    return decide(NET_RES_COMP_NAME, aliases.find_string(master.c_str(), false) != nullptr);
  }

  if (presence_flag(conf, scenario_row::trafic_redirection_switch_alias)) {
    std::vector<std::string> known;
    string_list_c netbios;
    comp_rename_c().get_alias_computer_names(netbios);
    for (const char* n = netbios.first_string(); n; n = netbios.next_string()) known.emplace_back(n);
    utl_stream_c fq;
    // CNAMEs are looked up by this host's full name. If that can't be read or isn't a valid DNS
    // name, the NetBIOS aliases alone are compared.
    if (net_names_c::get_computer_name(plat::ComputerNameDnsFullyQualified, fq) && is_dns_host_name(fq.c_str())) {
      vkf_value_c servers;
      conf.get_scenario_data(scenario_row::redirect_dns_dns_server_ips, servers);
      if (const vkf_string_array_c* list = servers.string_array())
        for (uint64_t i = 0; i < list->count(); ++i) {
          in_addr a{};
          // Only servers given as plain IPv4 addresses are asked; other entries are passed over.
          if (!list->at(i) || ::inet_pton(AF_INET, list->at(i), &a) != 1) continue;
          std::vector<std::string> cnames;
          dns_utils_c().get_cname(list->at(i), fq.c_str(), &cnames);
          // Keeps the first label, so "web.corp.example" is compared as "web". A name without a
          // dot is kept whole, because substr accepts npos as its length.
          for (const std::string& c : cnames) known.push_back(c.substr(0, c.find('.')));
        }
    }
    vkf_value_c names;
    conf.get_scenario_data(scenario_row::trafic_redirection_alias_name, names);
    size_t wanted = 0, found = 0;
    if (const vkf_string_array_c* list = names.string_array())
      for (uint64_t i = 0; i < list->count(); ++i) {
        // Null and empty entries don't count as wanted; otherwise a blank entry would make a full
        // match impossible.
        if (!list->at(i) || !*list->at(i)) continue;
        ++wanted;
        if (presence_holds(known, list->at(i))) ++found;
      }
    // If "web", "NBA1" and "stray" are wanted and the first two are known, wanted is 3 and found
    // is 2: false under require_all, true without it. The test for wanted above 0 keeps an empty
    // list from passing as complete.
    const bool all = wanted > 0 && found == wanted;
    if (require_all && !all) return decide(NET_RES_ALIAS, false);
    if (!require_all && found > 0) return decide(NET_RES_ALIAS, true);
  }
  // Reaching this point under require_all means that no enabled step failed, which includes the
  // case of none being enabled; without it, no step found anything present.
  return decide(NET_RES_DONE, require_all);
}
