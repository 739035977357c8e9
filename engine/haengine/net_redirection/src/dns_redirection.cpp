// The DNS side of the network-resources manager: pointing the master's A
// records at the host that takes over, reading them back from the scenario's
// servers, the TTL of a host's records, the adapters' DNS registration and the
// local resolver cache. All server traffic goes through one ns_chat_c per server.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net_redirection/dns_cache_flush.h"
#include "net_redirection/net_resources_man.h"
#include "network_services/dns_utils.h"
#include "network_services/net_info.h"
#include "network_services/ns_chat.h"
#include "network_services/service_install.h"
#include "network_services/service_mng.h"
#include "platform/dynlib.h"
#include "platform/last_error.h"
#include "platform/scm.h"
#include "platform/win_error.h"
#include "platform/clock.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "authentication/ntdsapi.h"
#include "haengine_notifier/notifier.h"
#include "net_app/net_app.h"
#include "utl/message.h"
#include "utl/notify_sink.h"
#include "utl/utl_n.h"

namespace {

// A query that succeeds but brings no address is repeated up to five times with a pause before
// each try but the first, so one server can hold the caller for about four seconds plus the
// queries themselves. A failed query ends the tries at once.
constexpr int query_tries = 5;
constexpr int64_t query_pause_ms = 1000;
constexpr size_t max_label = 63;
constexpr size_t max_name = 253;

// inet_pton takes only a complete dotted quad, so a host name, a shortened form such as "10.1" or
// an IPv6 address is refused, and null is refused before the call.
bool is_ipv4_text(const char* text) {
  in_addr a{};
  return text && ::inet_pton(AF_INET, text, &a) == 1;
}

// The entries come back unchecked and a null one keeps its place, so whoever uses the list must
// test each entry with is_ipv4_text before opening a chat with that server.
std::vector<std::string> dns_servers(scenario_conf_c& conf) {
  vkf_value_c v;
  conf.get_scenario_data(scenario_row::redirect_dns_dns_server_ips, v);
  std::vector<std::string> out;
  if (const vkf_string_array_c* list = v.string_array())
    for (uint64_t i = 0; i < list->count(); ++i) out.emplace_back(list->at(i) ? list->at(i) : "");
  return out;
}

void trace_addresses(const std::string& name, const std::string& server, const std::vector<uint32_t>& ips) {
  ZKTR_ENTRY("net_resources_man_c::_get_dns_recs");
  std::string line = "IPs for " + name + " at DNS server " + server + ":";
  char text[utl_n::ip_text_size];
  for (uint32_t ip : ips) line += std::string(" ") + utl_n::ip_to_string(ip, text);
  ZKTR_PRINT(TR_DEBUG, "%s\n", line.c_str());
}

void append_message(utl_stream_c& error, message_c& m) { error << m.text(); }

// Without a notifier of its own the caller's messages go to the process's one, so a post needs no
// null test.
notifier_i& notifier_of(notifier_i* notifier) { return notifier ? *notifier : process_notifier(); }

constexpr uint32_t ec2_platform = 4;
// On this code from replace_A_rec, _apply_DNS adds the records instead of counting the server as
// failed.
constexpr int name_not_found = 9003;

// Any property other than the first three lands on the last row, so a new list property needs its
// own line here or it would read the replica's virtual machine addresses.
uint32_t list_row(const char* property) {
  const std::string p = property;
  if (p == "MasterIPinDNS") return scenario_row::redirect_dns_master_ip_in_dns;
  if (p == "ReplicaIPinDNS") return scenario_row::redirect_dns_replica_ip_in_dns;
  if (p == "VirtualMachineIPOnMasterinDNS") return scenario_row::redirect_dns_virtual_machine_ip_on_masterin_dns;
  return scenario_row::redirect_dns_virtual_machine_ip_on_replicain_dns;
}

uint32_t scenario_number(scenario_conf_c& conf, uint32_t row) {
  vkf_value_c v;
  return conf.get_scenario_data(row, v).as_ulong();
}

bool scenario_flag(scenario_conf_c& conf, uint32_t row) {
  vkf_value_c v;
  return conf.get_scenario_data(row, v).as_bool();
}

}  // namespace

// Finds the addresses the name must point at. The direction is worked out for host_index itself,
// while the platform type and the full-system adapters are read for _platform_host_index when that
// is not zero. An empty result is possible, and _plan_DNS refuses to go on with it.
std::vector<uint32_t> net_resources_man_c::_dns_targets(scenario_conf_c& conf, uint64_t host_index) {
  ZKTR_ENTRY("net_resources_man_c::_dns_targets");
  const uint64_t replica = _platform_host_index ? _platform_host_index : host_index;
  vkf_value_c platform;
  conf.get_host_data(host_row::virtual_platform_type, replica, platform);
  // The direction names the scenario list that holds the addresses, or says they are the
  // full-system adapters'. A platform lookup that fails counts as not EC2.
  const net_res_direction_s d =
      direction(scenario_enum(conf, scenario_row::config_mode, VKF_ENUM_CONFIG_MODE), scenario_enum(conf, scenario_row::application, VKF_ENUM_APPLICATION),
                host_index, conf.get_failover_replica_index(), scenario_flag(conf, scenario_row::is_p2p),
                !platform.lookup_failed() && platform.as_ulong() == ec2_platform);
  std::vector<uint32_t> out;
  // These addresses come from the HA core and not from a scenario list. Without a core the list
  // stays empty and the switch is refused later, in _plan_DNS.
  if (d.full_system_adapters) {
    if (_core) out = _core->full_system_adapter_ips(conf, replica);
    else ZKTR_PRINT(TR_ERROR, "No HA core for the full-system adapters' addresses\n");
    return out;
  }
  vkf_value_c v;
  conf.get_scenario_data(list_row(d.list_property), v);
  if (const vkf_string_array_c* list = v.string_array())
    for (uint64_t i = 0; i < list->count(); ++i) {
      // An entry that does not parse is traced and left out, and the others still count: of three
      // entries with one unreadable, two targets remain. The mask is needed only for the call.
      uint32_t ip = 0, mask = 0;
      if (list->at(i) && net_app_n::string_to_ip_mask(list->at(i), &ip, &mask)) out.push_back(ip);
      else ZKTR_PRINT(TR_ERROR, "Unexpected ip %s\n", list->at(i) ? list->at(i) : "");
    }
  return out;
}

// A password that can't be decrypted, or credentials the chat does not take, are only traced. The
// switch then goes on with the chat as it stands, and any refusal shows up as an error of the
// query or the write.
void net_resources_man_c::_set_credentials(scenario_conf_c& conf, ns_chat_c& dns) {
  ZKTR_ENTRY("net_resources_man_c::_set_credentials");
  vkf_value_c user, stored;
  conf.get_scenario_data(scenario_row::redirect_dns_domain_admin_name, user);
  const std::string text = conf.get_scenario_data(scenario_row::redirect_dns_domain_admin_password, stored).text_or_empty();
  // The plain password lives only in this buffer, wiped before it goes.
  char password[1024];
  // One byte is held back for the terminator: a password that fills all 1023 offered bytes is
  // closed at index 1023, the last of the buffer.
  size_t length = sizeof password - 1;
  if (text.empty() || !utl_stream_c(text.c_str(), text.size()).decrypt_from_base64_into(password, &length)) {
    ZKTR_PRINT(TR_ERROR, "Fail to decrypt the password in proxy node\n");
  } else {
    password[length] = 0;
    if (dns.set_WINDOWS_api(user.text_or_empty().c_str(), password) != 0)
      ZKTR_PRINT(TR_ERROR, "Update user credential for redirect DNS failed!\n");
  }
  // Writing through a volatile pointer keeps the compiler from dropping stores to a buffer that is
  // about to go out of scope. There is no early return above, so the failed paths pass here as
  // well.
  volatile char* p = password;
  for (size_t i = 0; i < sizeof password; ++i) p[i] = 0;
}

// Plans and applies in one call. A refused plan ends it before any server is contacted, and conf
// goes along because _apply_DNS needs it for the credentials.
bool net_resources_man_c::_switch_DNS(scenario_conf_c& conf, uint64_t host_index, const uint32_t* address,
                                      net_res_undo_s* undo, notifier_i* to) {
  ZKTR_ENTRY("net_resources_man_c::_switch_DNS");
  dns_switch_s plan;
  return _plan_DNS(conf, host_index, address, plan) && _apply_DNS(plan, &conf, undo, to);
}

// Gathers all that _apply_DNS needs into plan, so the scenario can be absent later except for the
// credentials. On false the plan is only partly filled and must not be applied.
bool net_resources_man_c::_plan_DNS(scenario_conf_c& conf, uint64_t host_index, const uint32_t* address,
                                    dns_switch_s& plan) {
  ZKTR_ENTRY("net_resources_man_c::_plan_DNS");
  plan.id = scenario_number(conf, scenario_row::scenario_id);
  plan.host_index = host_index;
  plan.toward_master =
      works_toward_master(scenario_enum(conf, scenario_row::config_mode, VKF_ENUM_CONFIG_MODE), host_index, conf.get_failover_replica_index());
  // An address given by the caller replaces the computed targets completely, and _dns_targets is
  // then not consulted.
  plan.targets = address ? std::vector<uint32_t>{*address} : _dns_targets(conf, host_index);
  plan.name = _record_name(conf);
  if (plan.targets.empty()) {
    // Replacing the records by none would leave the name without an address.
    ZKTR_PRINT(TR_ERROR, "No address to point %s at: DNS left as it is\n", plan.name.c_str());
    return false;
  }
  // Checked here once, because _apply_DNS sends the name to the servers without a further test.
  // The trace gives the length and not the text.
  if (!is_dns_host_name(plan.name.c_str())) {
    ZKTR_PRINT(TR_ERROR, "The record name of %zu bytes is not a host name: no server touched\n", plan.name.size());
    return false;
  }
  vkf_value_c key;
  plan.key_file = conf.get_scenario_data(scenario_row::redirect_dns_dns_key_filename, key).text_or_empty();
  plan.ttl = scenario_number(conf, scenario_row::redirect_dns_dns_ttl);
  plan.ad_integrated = scenario_flag(conf, scenario_row::redirect_dns_ad_integrated);
  plan.is_p2p = scenario_flag(conf, scenario_row::is_p2p);
  // The entries are still unchecked at this point; _apply_DNS passes over those that are not
  // addresses.
  plan.servers = dns_servers(conf);
  return true;
}

// Works through the servers one by one and succeeds when at least one of them ends with the wanted
// records. With three servers, one already right, one failing and one rewritten, done is 2: the
// failing one gets its own IR00280, a single IR00281 follows and the result is true.
bool net_resources_man_c::_apply_DNS(const dns_switch_s& plan, scenario_conf_c* conf, net_res_undo_s* undo,
                                     notifier_i* to) {
  ZKTR_ENTRY("net_resources_man_c::_apply_DNS");
  const uint32_t id = plan.id;
  const uint64_t host_index = plan.host_index;
  const std::string& name = plan.name;
  const std::vector<uint32_t>& targets = plan.targets;
  size_t done = 0;
  for (const std::string& server : plan.servers) {
    if (!is_ipv4_text(server.c_str())) {
      ZKTR_PRINT(TR_ERROR, "DNS server entry %s is not an address\n", server.c_str());
      continue;
    }
    ns_chat_c dns(server.c_str());
    if (!plan.key_file.empty()) dns.set_UNIX_api(plan.key_file.c_str());
    // conf may be null when a stored plan is applied; a peer-to-peer plan then runs without the
    // scenario's credentials.
    if (plan.is_p2p && conf) _set_credentials(*conf, dns);
    std::vector<uint32_t> found;
    int e = dns.query_A_rec(name.c_str(), &found);
    // A server that already holds the targets counts as a success but gets no undo entry, so
    // undoing later has nothing to put back there.
    if (e == 0 && net_info_c::are_ips_identical(found, targets)) {
      ZKTR_PRINT(TR_DEBUG, "No need to change IPs in DNS server %s\n", server.c_str());
      ++done;
      continue;
    }
    // The old addresses are noted before the write, while they are still known, and the entry is
    // taken off again if the write fails. The list therefore names only servers this call changed.
    // After a failed query the entry carries no addresses.
    if (undo) {
      undo->dns_name = name;
      undo->dns.push_back({server, e == 0 ? found : std::vector<uint32_t>()});
    }
    // Replacing needs an existing record. Where the server does not know the name, the records are
    // added with the same targets and TTL, and e then holds the result of that second attempt.
    e = dns.replace_A_rec(name.c_str(), targets, plan.ttl);
    if (e == name_not_found) {
      ZKTR_PRINT(TR_DEBUG, "master dns record can't be found, so add it to server %s.\n", server.c_str());
      e = dns.proc_A_rec(name.c_str(), targets, plan.ttl);
    }
    if (e != 0) {
      if (undo) undo->dns.pop_back();
      utl_stream_c text;
      dns.get_error_text(text, e);
      message_c m("IR00280");
      m << name.c_str() << server.c_str() << (text.length() ? text.c_str() : "");
      // The notifier passed in goes before the member one, and the process's is the last resort.
      // The loop continues, so one bad server does not keep the others from being switched.
      notifier_of(to ? to : _notifier).post(id, host_index, m);
      continue;
    }
    ++done;
    // Reached only after a real write: servers skipped as already right need neither the
    // scavenging nor the directory synchronisation.
    _schedule_dns_scavenging(id, host_index, utl_n::string_to_ip(server.c_str()), name.c_str());
    if (plan.ad_integrated) ntdsapi_c::async_sync_dns_context(server.c_str());
  }
  // Also the way out for an empty server list. The success message is held back, since no server
  // has the new addresses.
  if (!done) return false;
  message_c m("IR00281");
  m << message_c(plan.toward_master ? "IG00221" : "IG00222").text();
  notifier_of(to ? to : _notifier).post(id, host_index, m);
  return true;
}

// Puts back the addresses that info recorded and the server no longer shows. Only the missing ones
// are added, so records that appeared meanwhile stay: with A and B recorded and B and C there now,
// only A is written. The first failing query or write ends the call, and servers handled before it
// keep what they were given.
bool net_resources_man_c::_return_dns_records(uint32_t scenario_id, uint64_t host_index, net_info_c& info,
                                              utl_stream_c& error, const char* key_file, const char* host_name) {
  ZKTR_ENTRY("net_resources_man_c::_return_dns_records");
  // The addresses go back under the name they were read for.
  const std::string host = host_name && *host_name ? host_name
                           : info.fqdn().empty()  ? info.host_name()
                                                  : info.fqdn();
  if (!is_dns_host_name(host.c_str())) {
    ZKTR_PRINT(TR_ERROR, "The host name of %zu bytes is not a host name: no server touched\n", host.size());
    error << "Not a host name";
    return false;
  }
  // Returned records get this TTL, as the TTL they had before is not looked up here.
  constexpr uint32_t returned_ttl = 3600;
  char server[utl_n::ip_text_size];
  for (const auto& s : info.dns_servers()) {
    // A server that showed no record when info was read has nothing to get back and is not
    // contacted.
    if (!s || s->records().empty()) continue;
    utl_n::ip_to_string(s->address(), server);
    ns_chat_c dns(s->address());
    if (key_file && *key_file) dns.set_UNIX_api(key_file);
    std::vector<uint32_t> now;
    if (const int e = dns.query_A_rec(host.c_str(), &now)) {
      utl_stream_c text;
      dns.get_error_text(text, e);
      message_c m("ER00257");
      m << server << host.c_str() << (text.length() ? text.c_str() : "");
      append_message(error, m);
      return false;
    }
    // Recorded addresses that are absent now, each once even if it was recorded twice.
    std::vector<uint32_t> lost;
    for (const auto& [ip, shown] : s->records())
      if (std::find(now.begin(), now.end(), ip) == now.end() && std::find(lost.begin(), lost.end(), ip) == lost.end())
        lost.push_back(ip);
    // With nothing missing there is no write, and so no scavenging to schedule either.
    if (lost.empty()) continue;
    if (const int e = dns.proc_A_rec(host.c_str(), lost, returned_ttl)) {
      utl_stream_c text;
      dns.get_error_text(text, e);
      message_c m("ER00258");
      m << host.c_str() << server << (text.length() ? text.c_str() : "");
      append_message(error, m);
      return false;
    }
    _schedule_dns_scavenging(scenario_id, host_index, s->address(), host.c_str());
  }
  return true;
}

// The gate for names before they reach a server: letters, digits, hyphen and underscore in labels
// of up to 63 characters, 253 in the whole text with its dots. Null and empty text are refused, so
// callers need no test of their own.
bool net_resources_man_c::is_dns_host_name(const char* name) {
  if (!name) return false;
  const size_t n = std::strlen(name);
  if (n == 0 || n > max_name) return false;
  size_t label = 0;
  for (size_t i = 0; i < n; ++i) {
    // isalnum is undefined for negative values, which a plain char can have for bytes above 127,
    // hence the unsigned type.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '.') {
      // An empty label is allowed only as the root's dot at the end.
      if (label == 0 && !(i == n - 1 && i > 0)) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
    // label counts the characters since the last dot: the 63rd passes and the 64th ends the check.
    if (++label > max_label) return false;
  }
  return true;
}

// For Hyper-V the record belongs to the virtual machine, otherwise to the master host. The text
// may be empty or malformed, so _plan_DNS and _get_dns_recs check it before use.
std::string net_resources_man_c::_record_name(scenario_conf_c& conf) {
  vkf_value_c name;
  const bool hyper_v = scenario_enum(conf, scenario_row::application, VKF_ENUM_APPLICATION) == VKF_APP_HYPER_V;
  conf.get_scenario_data(hyper_v ? scenario_row::switchover_virtual_machine_fq_name
                                 : scenario_row::switchover_master_fq_name,
                         name);
  return name.text_or_empty();
}

// Asks one server. A return of 0 does not promise addresses: after five empty answers it is still
// 0 with out empty, so the caller must look at both. On failure the server's reason is appended to
// error.
int net_resources_man_c::_get_dns_recs(const char* server, const char* name, std::vector<uint32_t>& out,
                                       utl_stream_c& error) {
  ZKTR_ENTRY("net_resources_man_c::_get_dns_recs");
  ns_chat_c dns(server);
  int e = 0;
  for (int i = 0; i < query_tries; ++i) {
    if (i > 0) plat::clock().sleep_for(query_pause_ms);
    out.clear();
    e = dns.query_A_rec(name, &out);
    if (e != 0) {
      error << "Unable to query DNS record: ";
      dns.get_error_text(error, e);
      break;
    }
    if (!out.empty()) break;
  }
  return e;
}

// Reads the name's addresses and checks that the servers agree. The first server to answer sets
// the reference, and those after it are compared with it. consistent turns false only on a
// disagreement, which lets the caller tell this from a failed read, where the result is false but
// consistent stays true.
bool net_resources_man_c::_get_dns_recs(scenario_conf_c& conf, std::vector<uint32_t>& out, utl_stream_c& error,
                                        bool& consistent) {
  ZKTR_ENTRY("net_resources_man_c::_get_dns_recs");
  consistent = true;
  out.clear();
  const std::string name = _record_name(conf);
  if (!is_dns_host_name(name.c_str())) {
    // Nothing but a host name goes to a server.
    ZKTR_PRINT(TR_ERROR, "The record name of %zu bytes is not a host name: no server asked\n", name.size());
    message_c m("ER00253");
    m << name.c_str();
    append_message(error, m);
    return false;
  }
  const std::vector<std::string> servers = dns_servers(conf);
  size_t tried = 0;
  bool answered = false, last_is_address = false;
  // The break leaves tried at the index of the server that answered, and the comparison below
  // starts just after it. An answer without addresses also ends the search.
  for (; tried < servers.size() && !answered; ++tried) {
    const std::string& server = servers[tried];
    last_is_address = is_ipv4_text(server.c_str());
    utl_stream_c why;
    if (!last_is_address) {
      why << "not an address";
    } else if (_get_dns_recs(server.c_str(), name.c_str(), out, why) == 0) {
      answered = true;
      break;
    }
    ZKTR_PRINT(TR_ERROR, "Unable to query %s for %s: %s\n", server.c_str(), name.c_str(),
               why.length() ? why.c_str() : "error unknown");
  }
  // Steps back to the last entry when none answered. With an empty list the unsigned count wraps
  // round, but the test of servers.empty() below returns before tried serves as an index.
  if (tried == servers.size() && !answered) --tried;
  // The last entry tried decides the message: an invalid entry followed by a silent server leads
  // to ER00255, the same two in reverse order to ER00253.
  if (servers.empty() || !last_is_address) {
    message_c m("ER00253");
    m << name.c_str();
    append_message(error, m);
    out.clear();
    return false;
  }
  if (!answered || out.empty()) {
    message_c m("ER00255");
    m << name.c_str();
    append_message(error, m);
    out.clear();
    return false;
  }
  const std::string& first = servers[tried];
  trace_addresses(name, first, out);
  // A later server that is invalid or can't be queried is traced and skipped; it neither fails the
  // call nor makes the answer inconsistent.
  for (size_t i = tried + 1; i < servers.size(); ++i) {
    const std::string& server = servers[i];
    std::vector<uint32_t> other;
    utl_stream_c why;
    if (!is_ipv4_text(server.c_str()) || _get_dns_recs(server.c_str(), name.c_str(), other, why) != 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to query %s for %s: %s\n", server.c_str(), name.c_str(),
                 why.length() ? why.c_str() : "not an address");
      continue;
    }
    trace_addresses(name, server, other);
    // out is emptied so the caller can't go on with addresses on which the servers differ. The
    // message names both servers.
    if (!net_info_c::are_ips_identical(out, other)) {
      message_c m("ER00256");
      m << name.c_str() << first.c_str() << server.c_str();
      append_message(error, m);
      consistent = false;
      out.clear();
      return false;
    }
  }
  return true;
}

// Changes the TTL at one server. A null or malformed host is refused before the chat is opened.
// Key file and credentials are independent of each other, and both may be given.
bool net_resources_man_c::update_ttl(const char* server, const char* host, const char* key_file, utl_stream_c& error,
                                     uint32_t ttl, bool use_credentials, const char* user, const char* password) {
  ZKTR_ENTRY("net_resources_man_c::update_ttl");
  if (!is_dns_host_name(host)) {
    ZKTR_PRINT(TR_ERROR, "The host name is not a host name: no update\n");
    error << "Not a host name";
    return false;
  }
  ns_chat_c dns(server);
  if (key_file && *key_file) dns.set_UNIX_api(key_file);
  if (use_credentials) dns.set_WINDOWS_api(user, password);
  if (const int e = dns.set_ttl_for_A_rec(host, ttl)) {
    dns.get_error_text(error, e);
    return false;
  }
  return true;
}

// Looks the function up on first use and keeps its address. Failed lookups are not remembered, so
// the next call tries again. Two threads arriving together may both do the lookup and store their
// result, which needs no lock. The library is not unloaded here, since the kept address points
// into it.
void dns_cache_flush_c::flush() {
  ZKTR_ENTRY("dns_cache_flush_c::flush");
  void* f = _function.load(std::memory_order_acquire);
  if (!f) {
    void* library = plat::load_library(_library);
    if (!library) {
      ZKTR_PRINT(TR_ERROR, "Unable to flush DNS cache: unable to load DNSAPI.dll\n");
      return;
    }
    f = plat::get_proc_address(library, "DnsFlushResolverCache");
    if (!f) {
      ZKTR_PRINT(TR_ERROR, "Unable to flush DNS cache: unable to get DnsFlushResolverCache address\n");
      return;
    }
    ZKTR_PRINT(TR_DEBUG, "DnsFlushResolverCache found in %s\n", _library);
    _function.store(f, std::memory_order_release);
  }
  // A result of zero means the flush failed. It is traced only, as flush has no way to tell its
  // caller.
  if (!reinterpret_cast<int (*)()>(f)()) ZKTR_PRINT(TR_ERROR, "Unable to flush DNS cache\n");
}

void net_resources_man_c::_flush_dns() {
  // A static local is set up once even if threads race for it, and as the object is not destroyed
  // it can still be used while the process shuts down.
  static dns_cache_flush_c* process_flush = new dns_cache_flush_c("DNSAPI.dll");  // the process's, never freed
  process_flush->flush();
}

namespace {

constexpr const char* dhcp_name = "Dhcp";
constexpr const char* dhcp_dependent = "WinHttpAutoProxySvc";
constexpr uint32_t dhcp_stop_timeout_ms = 60000;
constexpr uint32_t dhcp_pause_ms = 50;
constexpr int64_t dhcp_retry_within_ms = 25000;

}  // namespace

// Restarts the service with its dependent detached, so that service does not stand in the way. The
// outcome separates a missing service and a system shutdown from a real failure, because the
// callers treat them differently.
net_resources_man_c::dhcp_restart_e net_resources_man_c::_restart_dhcp(utl_stream_c& why) {
  ZKTR_ENTRY("net_resources_man_c::_restart_dhcp");
  plat::scm::service_config_s installed;
  // Only a service that does not exist ends the call here; after any other query error the restart
  // is still attempted.
  if (!plat::scm::query_service_config(dhcp_name, &installed) && plat::last_error() == plat::ERROR_SERVICE_DOES_NOT_EXIST) {
    ZKTR_PRINT(TR_NOTE, "No service %s here: the registration needs no restart\n", dhcp_name);
    return dhcp_restart_e::not_installed;
  }
  service_install_c dhcp(dhcp_name);
  // Remembers whether the dependency was really taken away, so that only then is it put back
  // below.
  const bool freed = dhcp._change_dependence_on_me(dhcp_dependent, false) != 0;
  service_mng_c scm;
  const int64_t began = plat::clock().mono_ms();
  bool restarted = scm.restart_service(dhcp_name, why, dhcp_stop_timeout_ms, dhcp_pause_ms);
  // Only a quick failure is worth a second try: after 3 seconds the restart is repeated, but not
  // after the full 60 second stop timeout has run out.
  if (!restarted && plat::clock().mono_ms() - began < dhcp_retry_within_ms) {
    ZKTR_PRINT(TR_DEBUG, "Try to restart dhcp again.\n");
    // Drops the first attempt's reason, so why describes the last attempt only.
    why.truncate(0);
    restarted = scm.restart_service(dhcp_name, why, dhcp_stop_timeout_ms, dhcp_pause_ms);
  }
  // Read before the dependency's restore sets another.
  const uint32_t error = restarted ? 0 : plat::last_error();
  if (freed && dhcp._change_dependence_on_me(dhcp_dependent, true) == 0)
    ZKTR_PRINT(TR_ERROR, "Unable to restore dependency on WinProx\n");
  if (restarted) return dhcp_restart_e::restarted;
  return error == plat::ERROR_SHUTDOWN_IN_PROGRESS ? dhcp_restart_e::shutting_down : dhcp_restart_e::failed;
}

// Sets the flag and restarts the service only if the flag really changed. A missing service or a
// shutdown under way counts as success. A failed restart gives false with the flag already set.
bool net_resources_man_c::add_update_DNS_flag(utl_stream_c& error) {
  ZKTR_ENTRY("net_resources_man_c::add_update_DNS_flag");
  dns_utils_c dns;  // scripts in "<host root>/tmp"
  bool changed = false;
  if (!dns.add_update_DNS_flag(error, &changed)) return false;
  if (!changed) return true;
  utl_stream_c why;
  if (_restart_dhcp(why) != dhcp_restart_e::failed) return true;
  error << "Unable to restart service " << dhcp_name << ": " << (why.length() ? why.c_str() : "Reason unkonwn");
  return false;
}

// The order matters: the DNS records are read first, then the flag is removed and the service
// restarted, and last the addresses that vanished are added again. Read after the restart, info
// could no longer show what was lost.
bool net_resources_man_c::remove_update_DNS_flag(uint32_t scenario_id, uint64_t host_index, utl_stream_c& error,
                                                 const char* host_name, ms_cluster_c* cluster) {
  ZKTR_ENTRY("net_resources_man_c::remove_update_DNS_flag");
  const bool named = host_name && *host_name;
  constexpr int all_dns_queries = 15;
  net_info_c info;
  info._set_cluster(cluster);
  if (!info._init(nullptr, all_dns_queries, nullptr, nullptr, named ? host_name : nullptr)) {
    error << "Unable to obtain information from DNS";
    return false;
  }
  std::unique_ptr<net_info_c> node;
  // When a cluster is addressed by name, info covers that name and the node's own records need a
  // second reading, also before anything changes.
  if (info.cluster() && named) {
    node = std::make_unique<net_info_c>();
    node->_set_cluster(cluster);
    if (!node->_init(nullptr, all_dns_queries, nullptr, nullptr, nullptr)) {
      error << "Unable to obtain information about the cluster node from DNS";
      return false;
    }
  }
  dns_utils_c dns;
  utl_stream_c local;
  bool changed = false;
  if (!dns.remove_update_DNS_flag(local, &changed)) {
    error << "Unable to remove DNS update flag: " << local.c_str();
    return false;
  }
  // With no change there was no restart, so no record needs returning.
  if (!changed) return true;
  utl_stream_c why;
  switch (_restart_dhcp(why)) {
    case dhcp_restart_e::shutting_down:
      // The records are not returned while the system goes down, and the removal still counts as
      // done.
      return true;
    case dhcp_restart_e::failed:
      error << "Unable to restart service " << dhcp_name << ": " << why.c_str();
      return false;
    case dhcp_restart_e::not_installed:
    case dhcp_restart_e::restarted:
      break;
  }
  bool result = _return_dns_records(scenario_id, host_index, info, error, nullptr, named ? host_name : nullptr);
  // Tried even if the named records failed. The caller's text keeps the first error, and the
  // node's error goes there only when that text is still empty.
  if (node) {
    utl_stream_c node_error;
    if (!_return_dns_records(scenario_id, host_index, *node, node_error)) {
      if (error.length())
        ZKTR_PRINT(TR_ERROR, "Unable to return DNS record for node name %s\n", node->host_name().c_str());
      else
        error << node_error.c_str();
      result = false;
    }
  }
  return result;
}
