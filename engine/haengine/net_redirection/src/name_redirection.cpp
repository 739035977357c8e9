// The name side of the network-resources manager: the computer name (renamed
// or carried as a NetBIOS alias), the scenario's NetBIOS and CNAME aliases
// and the service principal names of those aliases in the directory.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "authentication/ad_util.h"
#include "authentication/net_names.h"
#include "haengine_notifier/notifier.h"
#include "ms_cluster/ms_cluster.h"
#include "net_redirection/net_resources_man.h"
#include "network_services/ns_chat.h"
#include "network_services/service_mng.h"
#include "platform/scm.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "storage_utilities/comp_rename.h"
#include "tlog/zktr.h"
#include "utl/array.h"
#include "utl/message.h"
#include "utl/notify_sink.h"
#include "utl/string_list.h"

namespace {

constexpr uint32_t nr_mode_backward = 6;
// A name of up to 63 characters fits with its terminator; the size tests below compare with < for
// this reason.
constexpr size_t nr_name_size = 64;  // computer names with the terminator

bool nr_same(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

// A DNS name compared without its root dot and case.
bool nr_same_host(std::string a, std::string b) {
  // Only one dot at the end is dropped, so "Srv1.corp.local." equals "srv1.corp.local".
  if (!a.empty() && a.back() == '.') a.pop_back();
  if (!b.empty() && b.back() == '.') b.pop_back();
  return nr_same(a, b);
}

// The labels of name after its first one ("" without a dot).
std::string nr_domain_of(const std::string& name) {
  // For "srv1.corp.local" this gives "corp.local".
  const size_t dot = name.find('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// Without a dot find returns npos and substr then takes the whole name.
std::string nr_first_label(const std::string& name) { return name.substr(0, name.find('.')); }

// Entries that are not IPv4 addresses are traced and dropped here, so the methods below can open a
// chat with any server in the result.
std::vector<std::string> nr_servers(scenario_conf_c& conf) {
  ZKTR_ENTRY("net_resources_man_c::_dns_servers");
  vkf_value_c v;
  conf.get_scenario_data(scenario_row::redirect_dns_dns_server_ips, v);
  std::vector<std::string> out;
  if (const vkf_string_array_c* list = v.string_array())
    for (uint64_t i = 0; i < list->count(); ++i) {
      in_addr a{};
      if (list->at(i) && ::inet_pton(AF_INET, list->at(i), &a) == 1) out.emplace_back(list->at(i));
      else ZKTR_PRINT(TR_ERROR, "DNS server entry %s is not an address\n", list->at(i) ? list->at(i) : "");
    }
  return out;
}

// Returns an array of its own, because the one inside v goes when this function ends.
vkf_string_array_c nr_alias_name(scenario_conf_c& conf) {
  vkf_value_c v;
  conf.get_scenario_data(scenario_row::trafic_redirection_alias_name, v);
  return v.string_array() ? vkf_string_array_c(*v.string_array()) : vkf_string_array_c();
}

bool nr_holds(const std::vector<std::string>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& n) { return nr_same(n, name); });
}

bool nr_array_holds(const string_array_c& list, const char* name) {
  for (size_t i = 0; i < list.count(); ++i)
    if (list.at(i) && ::strcasecmp(list.at(i), name) == 0) return true;
  return false;
}

// The fallback text lives in a thread's own static string, so the pointer stays good after the
// return, until the next call on that thread that needs the fallback. Otherwise the pointer leads
// into error and lasts only while error is unchanged.
const char* nr_or_unknown(const utl_stream_c& error) {
  static thread_local std::string unknown;
  if (error.length()) return error.c_str();
  unknown = message_c("EG00346").text();
  return unknown.c_str();
}

// The alias names the computer has now. _update_alias takes this list before its change, to know
// later which names it really altered.
std::vector<std::string> nr_optional_names() {
  string_list_c names;
  comp_rename_c().get_alias_computer_names(names);
  std::vector<std::string> out;
  for (const char* n = names.first_string(); n; n = names.next_string()) out.emplace_back(n);
  return out;
}

// One computer account's DN and SPNs as the first server that has it gives them.
struct nr_account_s {
  // The server is kept with the path so that a later write goes to the server these values were
  // read from.
  std::string server, path;
  std::vector<std::string> spns;
  bool found = false;
};

// Looks a computer account up by the first label of host, trying the servers in turn until one
// gives the object, its SPNs and its path. When none does, found stays false. The trailing dollar
// sign belongs to a computer's account name: "srv1.corp.local" is searched as
// samAccountName=srv1$.
nr_account_s nr_find_account(const std::vector<std::string>& servers, const std::string& host) {
  ZKTR_ENTRY("net_resources_man_c::_switch_alias_spn");
  nr_account_s out;
  utl_stream_c label;
  label << nr_first_label(host).c_str();
  // The label goes into the filter text, where characters such as a parenthesis or an asterisk
  // would change what is searched for.
  ad_util_c::replace_special_symb_in_ldapquery_vals(label);
  const std::string filter = std::string("(&(objectClass=computer)(samAccountName=") + label.c_str() + "$))";
  for (const std::string& server : servers) {
    ad_util_c ad;
    ad.init(server.c_str());
    ad_util_c::object_t nc, account;
    utl_stream_c err, path;
    string_list_c spns;
    bool found = false;
    // The steps build on each other, and the first that fails moves on to the next server. A
    // search can succeed without a hit, hence the separate test of found.
    if (ad.attach_to_DomainNamingContext(&nc, err, nullptr) < 0 ||
        !ad.find_attach_to_object(filter.c_str(), nc, &account, err, &found) || !found ||
        !ad.get_str_multi_value(account, "servicePrincipalName", spns, err) || !ad.get_obj_adsi_path(account, path, err)) {
      ZKTR_PRINT(TR_DEBUG, "No account of %s at %s: %s\n", host.c_str(), server.c_str(), err.length() ? err.c_str() : "");
      continue;
    }
    out.server = server;
    out.path = path.c_str();
    for (const char* s = spns.first_string(); s; s = spns.next_string()) out.spns.emplace_back(s);
    out.found = true;
    return out;
  }
  return out;
}

}  // namespace

// An alias must hold as a computer name and as a DNS label, since the same text goes to the
// registry, to DNS and into an SPN. Null is refused first.
bool net_resources_man_c::is_alias_name(const char* name) {
  return name && comp_rename_c::valid_name(name) && is_dns_host_name(name);
}

// Fills the name a host takes when it gives up the master's. In backward mode this is the
// replica's configured name, otherwise one that new_comp_name derives from the master's. The
// buffer must hold nr_name_size characters, and a configured name of 64 characters or more leaves
// it empty.
void net_resources_man_c::_new_name_for_release(scenario_conf_c& conf, char* name) {
  ZKTR_ENTRY("net_resources_man_c::_new_name_for_release");
  name[0] = 0;
  if (net_resources_man_c::scenario_enum(conf, scenario_row::config_mode, VKF_ENUM_CONFIG_MODE) == nr_mode_backward) {
    const std::string replica = conf.scenario_text(scenario_row::switch_comp_name_replica_comp_name);
    if (replica.size() < nr_name_size) std::memcpy(name, replica.c_str(), replica.size() + 1);
    return;
  }
  const std::string master = conf.scenario_text(scenario_row::switch_comp_name_master_comp_name);
  if (master.size() < nr_name_size) comp_rename_c().new_comp_name(master.c_str(), name);
}

// Gives this host the master's name, either by a rename or as an additional alias. On a cluster
// there is nothing to do here, and a host that already bears the name is done as well.
bool net_resources_man_c::_add_comp_name(scenario_conf_c& conf, uint64_t host_index) {
  ZKTR_ENTRY("net_resources_man_c::_add_comp_name");
  if (_is_cluster()) return true;
  utl_stream_c own;
  if (!net_names_c::get_computer_name(plat::ComputerNameDnsHostname, own)) {
    _notify(conf, host_index, message_c("ER00261"));
    return false;
  }
  const std::string master = conf.scenario_text(scenario_row::switch_comp_name_master_comp_name);
  if (nr_same(master, own.c_str())) return true;
  comp_rename_c cr;
  utl_stream_c err;
  // An alias is used only when the scenario asks for it and is not a forward one.
  // _release_comp_name decides by the same condition, and the two must stay alike, or a name added
  // as an alias would be released by a rename.
  const bool rename =
      !conf.scenario_flag(scenario_row::switch_comp_name_use_alias) || conf.scenario_flag(scenario_row::is_forward);
  const bool ok = rename ? cr.computer_rename(master.c_str(), err,
                                              !conf.scenario_flag(scenario_row::switch_comp_name_with_reboot), true)
                         : cr.add_alias_computer_name(master.c_str(), err);
  if (ok) return true;
  message_c m("ER00411");
  m << master.c_str() << nr_or_unknown(err);
  _notify(conf, host_index, m);
  return false;
}

// Makes this host give up the master's name. release_name may be null; otherwise it must have room
// for nr_name_size characters. It is written only on success, and also when there was nothing to
// release.
bool net_resources_man_c::_release_comp_name(scenario_conf_c& conf, uint64_t host_index, char* release_name) {
  ZKTR_ENTRY("net_resources_man_c::_release_comp_name");
  utl_stream_c own;
  if (!net_names_c::get_computer_name(plat::ComputerNameDnsHostname, own)) {
    _notify(conf, host_index, message_c("ER00261"));
    return false;
  }
  char name[nr_name_size];
  _new_name_for_release(conf, name);
  const auto hand_out = [&] {
    if (release_name) std::memcpy(release_name, name, std::strlen(name) + 1);
    return true;
  };
  const std::string master = conf.scenario_text(scenario_row::switch_comp_name_master_comp_name);
  const bool use_alias = conf.scenario_flag(scenario_row::switch_comp_name_use_alias);
  // Without aliases, a host that does not bear the master's name has nothing to give up, but the
  // caller still gets the new name.
  if (!use_alias && !nr_same(master, own.c_str())) return hand_out();
  if (_is_cluster()) {
    utl_stream_c ip;
    bool changed = false;
    // A cluster failure is reported through the notifier and does not change the result: the name
    // is handed out either way.
    if (!_cluster->takeover_network(&changed, conf.get_host_data_ip(host_index, ip), false, name)) {
      _cluster->take_errors();
      message_c m("ER00410");
      m << name;
      _notify(conf, host_index, m);
    }
    return hand_out();
  }
  comp_rename_c cr;
  utl_stream_c err;
  bool ok;
  if (!use_alias || conf.scenario_flag(scenario_row::is_forward)) {
    const uint32_t app = net_resources_man_c::scenario_enum(conf, scenario_row::application, VKF_ENUM_APPLICATION);
    // False only for a file server or full system scenario with automatic switchover. A file
    // server switched by hand gives true, and so does any other application.
    const bool server_restart = (app != VKF_APP_FILE_SERVER && app != VKF_APP_FULL_SYSTEM) ||
                                !conf.scenario_flag(scenario_row::switchover_automatic);
    ok = cr.computer_rename(name, err, !conf.scenario_flag(scenario_row::switch_comp_name_with_reboot), server_restart);
  } else {
    ok = cr.release_alias_computer_name(master.c_str(), err);
  }
  if (!ok) {
    message_c m("ER00411");
    m << name << nr_or_unknown(err);
    _notify(conf, host_index, m);
    return false;
  }
  return hand_out();
}

// Splits the scenario's aliases by the kind of record they need. With the aliases A, a, B and C, a
// NetBIOS list of A and B and a DNS list of B, netbios gets A and B, and cnames gets B. C is in
// neither list and drops out, and the second spelling of A is a duplicate. The results are
// appended to what the vectors already hold.
void net_resources_man_c::_alias_sets(const string_array_c& dns_list, const string_array_c& netbios_list,
                                      const vkf_string_array_c& alias_name, std::vector<std::string>& netbios,
                                      std::vector<std::string>& cnames) {
  for (uint64_t i = 0; i < alias_name.count(); ++i) {
    const char* a = alias_name.at(i);
    if (!a || !*a) continue;
    if (nr_array_holds(netbios_list, a) && !nr_holds(netbios, a)) netbios.emplace_back(a);
    if (nr_array_holds(dns_list, a) && !nr_holds(cnames, a)) cnames.emplace_back(a);
  }
}

// Runs the alias steps in order: NetBIOS names, CNAME records, SPNs and, when adding, the server
// service. A bad scenario, a bad name or a failed NetBIOS step returns before the later ones. A
// CNAME failure is reported and decides the result, yet the remaining steps still run. The SPN
// step's result is not passed on.
bool net_resources_man_c::_update_alias(scenario_conf_c& conf, uint64_t host_index, bool add, net_res_undo_s* undo) {
  ZKTR_ENTRY("net_resources_man_c::_update_alias");
  string_array_c dns_list, netbios_list;
  if (!conf.parse_alias_info(dns_list, netbios_list)) {
    ZKTR_PRINT(TR_ERROR, "Scenario is incorrect. %s\n",
               conf.scenario_text(scenario_row::trafic_redirection_alias_info).c_str());
    return false;
  }
  std::vector<std::string> netbios, cnames;
  _alias_sets(dns_list, netbios_list, nr_alias_name(conf), netbios, cnames);
  utl_stream_c err;
  // Both sets are checked completely before the first change, so one malformed alias refuses the
  // call with nothing altered.
  for (const auto* set : {&netbios, &cnames})
    for (const std::string& a : *set)
      if (!is_alias_name(a.c_str())) {
        // Nothing is asked of the registry, the directory or DNS for it.
        ZKTR_PRINT(TR_ERROR, "The alias of %zu bytes is not a NetBIOS and host name\n", a.size());
        err << "Invalid alias name.";
        message_c m("ER00901");
        m << err.c_str();
        _notify(conf, host_index, m);
        return false;
      }
  // Must be read before update_alias runs, as afterwards the old state can't be told from the new.
  const std::vector<std::string> before = nr_optional_names();
  string_list_c list;
  for (const std::string& a : netbios) list.add_string(a.c_str());
  if (!comp_rename_c().update_alias(list, add, err)) {
    message_c m("ER00901");
    m << nr_or_unknown(err);
    _notify(conf, host_index, m);
    return false;
  }
  // Only names whose state really changed are noted. When adding, a name that was there before is
  // left out, so undoing does not take away an alias this call did not create. When removing, only
  // names that were present are noted.
  if (undo) {
    undo->alias_step = true;
    for (const std::string& a : netbios)
      if (nr_holds(before, a) != add) undo->netbios.push_back(a);
  }
  const bool cnames_ok = _update_cname(conf, host_index, cnames, add, err, undo);
  if (!cnames_ok) {
    message_c m("ER00901");
    m << nr_or_unknown(err);
    _notify(conf, host_index, m);
  }
  _switch_alias_spn(conf, host_index, add, undo);
  // The removal path stops this service in _update_cname, so adding makes sure it runs. A state
  // that can't be read is treated like a stopped service. A failed start is ignored.
  if (add) {
    service_mng_c scm;
    int state = 0;
    utl_stream_c ignored;
    if (!scm.get_service_state("lanmanserver", &state, ignored) ||
        (state != static_cast<int>(plat::scm::SERVICE_START_PENDING) && state != static_cast<int>(plat::scm::SERVICE_RUNNING)))
      scm.start_service("lanmanserver", ignored, 2147483647);
  }
  return cnames_ok;
}

// Points the aliases at the host that takes over, in two passes: first existing records are
// redirected on the servers that have them, then aliases found on no server are created. An alias
// is done as soon as one server has it right. When removing, no DNS record is touched and only the
// server service is stopped.
bool net_resources_man_c::_update_cname(scenario_conf_c& conf, uint64_t host_index,
                                        const std::vector<std::string>& aliases, bool add, utl_stream_c& error,
                                        net_res_undo_s* undo) {
  ZKTR_ENTRY("net_resources_man_c::_update_cname");
  if (!add) return service_mng_c().stop_lanmanserver(error, false);
  const uint32_t mode = net_resources_man_c::scenario_enum(conf, scenario_row::config_mode, VKF_ENUM_CONFIG_MODE);
  const bool to_master = conf.scenario_flag(scenario_row::switch_comp_name_status) ||
                         works_toward_master(mode, host_index, conf.get_failover_replica_index());
  const std::string target = conf.scenario_text(to_master ? scenario_row::switchover_master_fq_name
                                                          : scenario_row::switchover_replica_fq_name);
  // Without aliases the target's name does not matter, so this comes before its check.
  if (aliases.empty()) return true;
  if (!is_dns_host_name(target.c_str())) {
    ZKTR_PRINT(TR_ERROR, "The alias target of %zu bytes is not a host name: no server touched\n", target.size());
    error << "Not a host name";
    return false;
  }
  const std::string domain = nr_domain_of(target);
  // Aliases live in the target's domain: "files" with the target "srv2.corp.local" becomes
  // "files.corp.local". A target without a domain leaves the alias bare.
  const auto host_of = [&](const std::string& alias) { return domain.empty() ? alias : alias + "." + domain; };
  const std::string key = conf.scenario_text(scenario_row::redirect_dns_dns_key_filename);
  const std::vector<std::string> servers = nr_servers(conf);
  std::vector<bool> done(aliases.size(), false);
  for (const std::string& server : servers) {
    ns_chat_c dns(server.c_str());
    if (!key.empty()) dns.set_UNIX_api(key.c_str());
    for (size_t i = 0; i < aliases.size(); ++i) {
      std::vector<std::string> targets;
      // A failed query and a missing record are treated alike: the alias stays open for the next
      // server or for the second pass.
      if (dns.query_CNAME_rec(host_of(aliases[i]).c_str(), &targets) != 0 || targets.empty()) continue;
      // Already right, so it counts as done and gets no undo entry.
      if (std::any_of(targets.begin(), targets.end(), [&](const std::string& t) { return nr_same_host(t, target); })) {
        done[i] = true;
        continue;
      }
      utl_stream_c local;
      // A failed redirection ends the call. Records redirected before it stay as they are, and
      // undo, if given, already lists them with their old and new targets.
      if (!dns.update_alias(aliases[i].c_str(), targets.front().c_str(), target.c_str(), local)) {
        error << local.c_str();
        return false;
      }
      if (undo) undo->cnames.push_back({server, host_of(aliases[i]), targets.front(), target});
      done[i] = true;
    }
  }
  if (std::all_of(done.begin(), done.end(), [](bool d) { return d; })) return true;
  // Kept apart from undo until all aliases are done. On failure this method removes them itself,
  // and entries already in undo would then be taken back a second time.
  std::vector<net_res_undo_s::cname_s> created;
  // A missing alias is offered to every server in the list, and one acceptance is enough. Servers
  // that refuse are only traced.
  for (size_t i = 0; i < aliases.size(); ++i) {
    if (done[i]) continue;
    const std::string host = host_of(aliases[i]);
    for (const std::string& server : servers) {
      ns_chat_c dns(server.c_str());
      if (!key.empty()) dns.set_UNIX_api(key.c_str());
      if (const int e = dns.proc_CNAME_rec(target.c_str(), host.c_str(), true)) {
        ZKTR_PRINT(TR_DEBUG, "Unable add cname %s(%s) in dns %s, error:%d\n", aliases[i].c_str(), target.c_str(),
                   server.c_str(), e);
        continue;
      }
      created.push_back({server, host, "", target});
      done[i] = true;
    }
    // One alias that no server took already decides the result, so the rest are not tried.
    if (!done[i]) {
      ZKTR_PRINT(TR_ERROR, "Unable add cname %s(%s)\n", aliases[i].c_str(), target.c_str());
      break;
    }
  }
  if (std::all_of(done.begin(), done.end(), [](bool d) { return d; })) {
    if (undo) undo->cnames.insert(undo->cnames.end(), created.begin(), created.end());
    return true;
  }
  // What this call created goes again: the caller sees the aliases as they were.
  for (auto c = created.rbegin(); c != created.rend(); ++c) {
    // Removal runs in the reverse order of creation. An error here is traced and the remaining
    // records are still tried.
    ns_chat_c dns(c->server.c_str());
    if (!key.empty()) dns.set_UNIX_api(key.c_str());
    if (const int e = dns.proc_CNAME_rec(c->target.c_str(), c->alias.c_str(), false))
      ZKTR_PRINT(TR_ERROR, "Unable to remove cname %s in dns %s, error:%d\n", c->alias.c_str(), c->server.c_str(), e);
  }
  return false;
}

// Works out which SPNs move from the giving account to the receiving one. With the alias files,
// SPNs HOST/files and HOST/srv1 at the giver and none at the receiver, HOST/files goes into both
// lists and HOST/srv1 stays. If the receiver already had HOST/files, add would stay empty.
void net_resources_man_c::_alias_spn_lists(const std::vector<std::string>& giving,
                                           const std::vector<std::string>& receiving,
                                           const vkf_string_array_c& alias_name, const std::string& giving_host,
                                           std::vector<std::string>& remove, std::vector<std::string>& add) {
  std::vector<std::string> wanted;
  const std::string domain = nr_domain_of(giving_host);
  for (uint64_t i = 0; i < alias_name.count(); ++i) {
    const char* a = alias_name.at(i);
    if (!is_alias_name(a)) continue;  // an SPN is "host/" and a checked name only
    wanted.push_back(std::string("host/") + a);
    // Both the short and the full form are wanted. The full one is left out if the giver has no
    // domain or the joined text breaks the host name limits.
    const std::string full = std::string(a) + "." + domain;
    if (!domain.empty() && is_dns_host_name(full.c_str())) wanted.push_back("host/" + full);
  }
  for (const std::string& spn : giving) {
    // The comparison ignores case, but the account's own spelling is put into the lists, so the
    // values to delete are the ones read from the directory.
    if (!nr_holds(wanted, spn) || nr_holds(remove, spn)) continue;
    remove.push_back(spn);
    if (!nr_holds(receiving, spn)) add.push_back(spn);
  }
}

// Moves the aliases' SPNs between the two computer accounts. It first decides who gives and who
// receives, then reads both accounts, works out the difference and writes it. Nothing is written
// unless both accounts were found with SPNs. Removing aliases needs no SPN work and returns true.
bool net_resources_man_c::_switch_alias_spn(scenario_conf_c& conf, uint64_t host_index, bool add,
                                            net_res_undo_s* undo) {
  ZKTR_ENTRY("net_resources_man_c::_switch_alias_spn");
  if (!add) return true;
  const std::string master_fq = conf.scenario_text(scenario_row::switchover_master_fq_name);
  std::string receiving, giving;
  // When computer names are switched, the receiver is the account with the master's name and the
  // giver is the other host under its present name. The two modes pair the names the opposite way
  // round from _new_name_for_release.
  if (conf.scenario_flag(scenario_row::switch_comp_name_status)) {
    char name[nr_name_size] = "";
    if (net_resources_man_c::scenario_enum(conf, scenario_row::config_mode, VKF_ENUM_CONFIG_MODE) == nr_mode_backward) {
      const std::string master = conf.scenario_text(scenario_row::switch_comp_name_master_comp_name);
      if (master.size() < nr_name_size) comp_rename_c().new_comp_name(master.c_str(), name);
    } else {
      const std::string replica = conf.scenario_text(scenario_row::switch_comp_name_replica_comp_name);
      if (replica.size() < nr_name_size) std::memcpy(name, replica.c_str(), replica.size() + 1);
    }
    receiving = master_fq;
    // The other host is taken to be in the master's domain. If the name was too long and stayed
    // empty, the check below refuses the result.
    giving = std::string(name) + (nr_domain_of(master_fq).empty() ? "" : "." + nr_domain_of(master_fq));
  } else {
    const std::string replica_fq = conf.scenario_text(scenario_row::switchover_replica_fq_name);
    // Without a switch of computer names both hosts keep their accounts, and the direction alone
    // says which of them receives.
    const bool to_master =
        works_toward_master(net_resources_man_c::scenario_enum(conf, scenario_row::config_mode, VKF_ENUM_CONFIG_MODE), host_index, conf.get_failover_replica_index());
    receiving = to_master ? master_fq : replica_fq;
    giving = to_master ? replica_fq : master_fq;
  }
  // Both names must pass before their first labels are used in a directory search.
  if (!is_dns_host_name(receiving.c_str()) || !is_dns_host_name(giving.c_str()) ||
      !comp_rename_c::valid_name(nr_first_label(receiving).c_str()) ||
      !comp_rename_c::valid_name(nr_first_label(giving).c_str())) {
    ZKTR_PRINT(TR_ERROR, "Unable to get SPN for alias.\n");
    return false;
  }
  const std::vector<std::string> servers = nr_servers(conf);
  const nr_account_s from = nr_find_account(servers, giving);
  // The receiver is searched only when the giver exists, as without the giver there is nothing to
  // move.
  const nr_account_s to = from.found ? nr_find_account(servers, receiving) : nr_account_s();
  if (!from.found || !to.found || from.spns.empty() || to.spns.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to get SPN for alias.\n");
    return false;
  }
  std::vector<std::string> remove, append;
  _alias_spn_lists(from.spns, to.spns, nr_alias_name(conf), giving, remove, append);
  if (remove.empty()) {
    ZKTR_PRINT(TR_DEBUG, "SPN doesn't need to update.\n");
    return true;
  }
  // Writes to the server the account was read from. The control value says whether the listed
  // values are appended or deleted, so the account's other SPNs stay untouched.
  const auto put = [](const nr_account_s& account, int control, const std::vector<std::string>& values,
                      utl_stream_c& err) {
    ad_util_c ad;
    ad.init(account.server.c_str());
    ad_util_c::object_t object;
    if (ad.attach_to_object(account.path.c_str(), &object, err, nullptr, false) < 0) return false;
    string_list_c list;
    for (const std::string& v : values) list.add_string(v.c_str());
    return ad.put_str_multi_value(control, object, "servicePrincipalName", list, err);
  };
  utl_stream_c err;
  // Appending comes before deleting: if the second write fails, the SPNs stand at both accounts
  // instead of at none. Nothing is appended when the receiver already has them all.
  if (!append.empty()) {
    if (!put(to, plat::ads::ADS_PROPERTY_APPEND, append, err)) {
      ZKTR_PRINT(TR_ERROR, "Unable to add SPN for alias in host %s (%s).\n", receiving.c_str(), err.c_str());
      return false;
    }
    // Noted right after each successful write, so if the deletion fails the append can still be
    // undone. The last field is true for values added and false for values deleted.
    if (undo) undo->spns.push_back({to.server, to.path, append, true});
  }
  if (!put(from, plat::ads::ADS_PROPERTY_DELETE, remove, err)) {
    ZKTR_PRINT(TR_ERROR, "Unable to remove SPN for alias in host %s (%s).\n", giving.c_str(), err.c_str());
    return false;
  }
  if (undo) undo->spns.push_back({from.server, from.path, remove, false});
  ZKTR_PRINT(TR_DEBUG, "SPN is successfully updated.\n");
  return true;
}
