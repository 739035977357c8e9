/*
 * Builds a picture of the host's network identity: its names, adapters with their IPv4 addresses,
 * DNS servers, hosts file entries and external addresses. The data comes either from the live
 * system through _init or from XML through from_xml, and goes out again as XML or as readable
 * lines. Both ways use _init_dns_servers, which moves the servers read per adapter into one
 * host-wide list without duplicates, so that adapters end up holding plain pointers into that
 * list. On a running cluster with a group address, the names come from the cluster network name,
 * and the group's address list filters what the adapters show. The _filled flag marks that the
 * object holds data, and lines returns nothing until it is set.
 */
#include "network_services/net_info.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "ms_cluster/ms_cluster.h"
#include "net_app/net_app.h"
#include "network_services/ns_chat.h"
#include "platform/netcfg.h"
#include "tlog/zktr.h"
#include "utl/exec.h"
#include "utl/file.h"
#include "utl/registry.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"
#include "utl/utl_n.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "xml_children.h"

namespace {

using ns_xml_n::new_child;
using ns_xml_n::remove_children;

constexpr uint32_t hklm = 3;
constexpr const char* optional_names_key = "SYSTEM\\CurrentControlSet\\Services\\lanmanserver\\parameters";
// These member pointers are passed to read_attribute to choose the type an attribute is read as.
constexpr auto ni_uint = &value_c::as_uint;
constexpr auto ni_int = &value_c::as_int;
constexpr auto ni_bool = &value_c::as_bool;



std::string dotted_address(uint32_t a) {
  char text[utl_n::ip_text_size] = {};
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return text;
}

// A missing attribute returns false and leaves *out as it was, so a caller keeps its default or
// earlier value. An attribute that is present but empty counts as read.
bool read_text(xml_item_c* item, const char* name, std::string* out) {
  const char* t = item->attribute_text(name);
  if (!t) return false;
  *out = t;
  return true;
}

// A successful call without text gives an empty string; a failed one leaves *out untouched.
bool computer_name(plat::computer_name_format_t format, std::string* out) {
  utl_stream_c name;
  if (!net_names_c::get_computer_name(format, name)) return false;
  *out = name.c_str() ? name.c_str() : "";
  return true;
}

}  // namespace

// ---- adapters ----

void net_info_c::adapter_info_c::_clear() {
  name.clear();
  description.clear();
  // -1 marks an unknown metric. _collect_adapters leaves it in place when the system reports none,
  // or one that does not fit a signed 32-bit value.
  metric = -1;
  addresses.clear();
  gateway = 0;
  dns_servers.clear();
  dhcp_enabled = nm_controlled = operational = false;
  index = 0;
  // The bare pointers in dns_servers can point at objects owned here, so that list is emptied
  // first and the owners go last.
  _read_servers.clear();
}

bool net_info_c::adapter_info_c::is_ip_on_adapter(uint32_t address) const {
  return std::any_of(addresses.begin(), addresses.end(), [&](const address_s& a) { return a.address == address; });
}

// Tells whether one of this adapter's DNS servers answered with the address for the host. A zero
// ends the walk over a server's answers, so asking for address 0 returns false.
bool net_info_c::adapter_info_c::is_ip_in_dns(uint32_t address) const {
  for (dns_server_info_c* s : dns_servers)
    for (uint32_t a = s->first_ip_for_host(); a; a = s->next_ip_for_host())
      if (a == address) return true;
  return false;
}

// Writes the attributes first and then the two child lists, stopping at the first failure. In that
// case remove_children is called, so that no half-written list stays under the item; from_xml
// reads the same names back.
bool net_info_c::adapter_info_c::to_xml(xml_item_c* item) const {
  bool ok = item->set_attribute("name", name.c_str()) && item->set_attribute("description", description.c_str()) &&
            item->set_attribute("metric", static_cast<int>(metric)) &&
            item->set_attribute("gateway_ip", static_cast<unsigned int>(gateway)) &&
            item->set_attribute("dhcp_enabled", dhcp_enabled) &&
            item->set_attribute("index", static_cast<unsigned int>(index)) &&
            item->set_attribute("nm_controled", nm_controlled);
  if (ok) {
    xml_item_c* ips = new_child(item, "ips");
    for (const address_s& a : addresses) {
      xml_item_c* c = new_child(ips, "ip_mask");
      // The result is assigned to ok inside the test, because the DNS list and the clean-up below
      // both depend on it: one failed address skips the servers and leads to remove_children.
      if (!(ok = c->set_attribute("Ip", static_cast<unsigned int>(a.address)) &&
                 c->set_attribute("Mask", static_cast<unsigned int>(a.mask))))
        break;
    }
  }
  if (ok) {
    xml_item_c* list = new_child(item, "DnsIpsLst");
    for (dns_server_info_c* s : dns_servers)
      if (!(ok = s->to_xml(new_child(list, "dns_server")))) break;
  }
  if (!ok) remove_children(item);
  return ok;
}

// Expects a newly made adapter, since addresses and servers are appended rather than replaced. A
// false return can leave the fields partly filled, and net_info_c::from_xml then drops the whole
// object. Either child list may be absent, which counts as empty.
bool net_info_c::adapter_info_c::from_xml(xml_item_c* item) {
  if (!read_text(item, "name", &name) || !read_text(item, "description", &description) ||
      !item->read_attribute("metric", metric, ni_int) || !item->read_attribute("gateway_ip", gateway, ni_uint) ||
      !item->read_attribute("dhcp_enabled", dhcp_enabled, ni_bool))
    return false;
  // This attribute is optional, unlike its neighbours: when it is absent the adapter is taken as
  // not controlled. The spelling has to stay the same as the one to_xml writes.
  if (!item->read_attribute("nm_controled", nm_controlled, ni_bool)) nm_controlled = false;
  if (!item->read_attribute("index", index, ni_uint)) return false;
  if (xml_item_c* ips = item->child_named("ips"))
    for (xml_item_c* c = ips->first_child_item(); c; c = c->next_sibling_item()) {
      address_s a;
      if (!c->read_attribute("Ip", a.address, ni_uint) || !c->read_attribute("Mask", a.mask, ni_uint)) return false;
      addresses.push_back(a);
    }
  if (xml_item_c* list = item->child_named("DnsIpsLst"))
    for (xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
      uint32_t address = 0;
      if (!c->read_attribute("Ip", address, ni_uint)) return false;
      // The address is needed to construct the server, so it is read here; the server then reads
      // its remaining data from the same item.
      auto s = std::make_unique<dns_server_info_c>(address);
      if (!s->from_xml(c)) return false;
      // The plain pointer is stored before ownership moves. Moving a unique_ptr does not move the
      // object, so the pointer stays valid, also when _init_dns_servers later moves the owner
      // again.
      dns_servers.push_back(s.get());
      _read_servers.push_back(std::move(s));
    }
  return true;
}

// ---- the host ----

net_info_c::net_info_c() = default;
// Going through _clear makes destruction wait for servers that are still being asked.
net_info_c::~net_info_c() { _clear(); }

void net_info_c::_clear() {
  // Adapters go before _dns_servers, because their dns_servers lists point into it.
  _adapters.clear();
  // Servers still being asked are waited for before they go.
  for (auto& s : _dns_servers) s->wait_async_init(nullptr);
  _dns_servers.clear();
  _host.clear();
  _fqdn.clear();
  _netbios.clear();
  _optional_names.clear();
  _external_ips.clear();
  _filled = _cluster = _script_result = _in_hosts_file = false;
  _os_ver = os_ver_unknown;
  // Support is assumed until from_xml finds that one of the attributes it reads first is missing.
  _optional_names_supported = true;
}

// Appends the names stored in the registry to _optional_names. A failed read is only traced, so
// _init carries on without optional names.
void net_info_c::_read_optional_names() {
  ZKTR_ENTRY("net_info_c::_read_optional_names");
  registry_key_c key(optional_names_key, hklm);
  string_list_c names;
  if (uint32_t e = key.get_value("OptionalNames", names)) {
    utl_stream_c reason;
    reason.add_system_error_text(false, static_cast<int>(e));
    ZKTR_PRINT(TR_DEBUG, "Unable to retrieve optional netbios names for reason %s\n", reason.c_str());
    return;
  }
  for (const char* n = names.first_string(); n; n = names.next_string()) _optional_names.emplace_back(n);
}

// Turns the system's adapter list into adapter_info_c objects, keeping only adapters left with at
// least one IPv4 address that has a mask and passes the filter. An empty filter lets all addresses
// through. The DNS servers found here still belong to the single adapter until _init_dns_servers
// merges them.
bool net_info_c::_collect_adapters(const std::vector<std::string>& filter) {
  const std::vector<plat::netcfg::adapter_s> list = plat::netcfg::read_adapters();
  for (size_t place = 0; place < list.size(); ++place) {
    const plat::netcfg::adapter_s& r = list[place];
    auto a = std::make_unique<adapter_info_c>();
    // strtoul takes the leading digits, so "7" gives 7, while text without a leading number gives
    // 0. In that case the place in the list, counted from 1, is used: the third adapter gets index
    // 3.
    a->index = static_cast<uint32_t>(std::strtoul(r.device_id.c_str(), nullptr, 10));
    if (a->index == 0) a->index = static_cast<uint32_t>(place + 1);
    a->dhcp_enabled = r.dhcp;
    for (size_t i = 0; i < r.addresses.size(); ++i) {
      const std::string& text = r.addresses[i];
      if (text.find(':') != std::string::npos) continue;  // IPv4 only
      if (!filter.empty() && std::none_of(filter.begin(), filter.end(), [&](const std::string& f) {
            return ::strcasecmp(f.c_str(), text.c_str()) == 0;
          }))
        continue;
      const uint32_t address = utl_n::string_to_ip(text.c_str());
      // Masks are matched to addresses by position, and i counts skipped entries too, so that
      // skipping one does not shift the pairs. An address without a mask gets 0 here and is then
      // left out by the next line.
      const uint32_t mask = i < r.masks.size() ? utl_n::string_to_ip(r.masks[i].c_str()) : 0;
      if (address && mask) a->addresses.push_back({address, mask});
    }
    if (a->addresses.empty()) continue;
    a->description = r.description;
    // "NIC" stands in for a missing or empty connection name, so several adapters may carry it;
    // the index tells them apart.
    a->name = r.connection_id && !r.connection_id->empty() ? *r.connection_id : "NIC";
    // Only the first gateway is kept. The value stays 0 when there is none, and lines prints no
    // gateway then.
    if (!r.gateways.empty()) a->gateway = utl_n::string_to_ip(r.gateways.front().c_str());
    if (r.metric && *r.metric <= 0x7FFFFFFFu) a->metric = static_cast<int32_t>(*r.metric);
    // A missing status is treated as 2, so an adapter counts as operational unless the system
    // reports some other status.
    a->operational = r.connection_status.value_or(2) == 2;
    for (const std::string& d : r.dns_servers) {
      if (d.find(':') != std::string::npos) continue;
      // Servers are neither checked for duplicates nor for address 0 at this point;
      // _init_dns_servers drops both.
      auto s = std::make_unique<dns_server_info_c>(utl_n::string_to_ip(d.c_str()));
      a->dns_servers.push_back(s.get());
      a->_read_servers.push_back(std::move(s));
    }
    _adapters.push_back(std::move(a));
  }
  return true;
}

bool net_info_c::_init_dns_servers(const char* host, int flags) {
  // Without a host the fully qualified name is looked up, so _fqdn has to be set before this runs.
  const std::string name = host && *host ? host : _fqdn;
  for (auto& a : _adapters) {
    std::vector<dns_server_info_c*> kept;
    for (auto& owned : a->_read_servers) {
      if (owned->address() == 0) continue;
      auto same = std::find_if(_dns_servers.begin(), _dns_servers.end(),
                               [&](const auto& s) { return s->address() == owned->address(); });
      if (same != _dns_servers.end()) {
        // A pointer to the server object stays valid while _dns_servers grows, because the vector
        // moves only the unique_ptrs.
        kept.push_back(same->get());
        continue;
      }
      // Queries are started here and waited for only after all adapters are done, so the servers
      // can work side by side. A duplicate never gets this far, so an address is asked once.
      if (flags) owned->init_async(name.c_str(), flags);
      kept.push_back(owned.get());
      _dns_servers.push_back(std::move(owned));
    }
    a->_read_servers.clear();  // the ones not moved were duplicates or 0
    // Until this assignment dns_servers still points at the duplicates that were just freed, so
    // nothing may read it between the two lines.
    a->dns_servers = kept;
  }
  if (!flags) return true;
  bool all = true;
  for (auto& s : _dns_servers) {
    bool ok = false;
    // The wait stands outside the && so that it happens for every server, even after an earlier
    // one has failed.
    s->wait_async_init(&ok);
    all = all && ok;
  }
  return all;
}

// Runs the script and stores in _script_result whether it exited with 0. The return value says
// only that it ran to its end: exit code 1 returns true with _script_result false. The script
// pointer must not be null, while args may be null or empty.
bool net_info_c::_run_check_script(const char* script, const char* args) {
  ZKTR_ENTRY("net_info_c::_run_check_script");
  if (!*script) {
    ZKTR_PRINT(TR_ERROR, "Empty script name");
    return false;
  }
  exec_c run(script);
  exec_c::quoted_args_c argv(script);
  if (args && *args) argv.add_space_separated_arguments(args);
  if (!run.execute_script(&argv, false, false, false, true)) {
    ZKTR_PRINT(TR_ERROR, "Failed to execute script %s", script);
    return false;
  }
  uint32_t code = 0;
  // The limit is rounded up to whole seconds, so 1500 ms waits for 2 seconds and a limit of 1 ms
  // does not become a wait of 0.
  const int seconds = static_cast<int>((_script_limit_ms + 999) / 1000);
  if (!run.wait(seconds, &code, nullptr)) {
    ZKTR_PRINT(TR_ERROR, "Script %s did not finish execution in 60 seconds", script);
    if (!run.terminate_now()) ZKTR_PRINT(TR_ERROR, "Unable to terminate script %s execution", script);
    return false;
  }
  _script_result = code == 0;
  return true;
}

namespace {

// ZKTR_PRINT works on the entry object named zktr that ZKTR_ENTRY sets up, so the caller hands its
// own over and the lines are traced under the caller's entry.
void trace_facade_errors(zktr_entry_c& zktr, ms_cluster_c* facade) {
  for (const std::string& line : facade->take_errors()) ZKTR_PRINT(TR_ERROR, "%s\n", line.c_str());
}

}  // namespace

// Takes the host and NetBIOS names from the cluster's network name for the group address, and
// fills the filter with the group's addresses. Without a network name it fails; with more than
// one, the first is used and the rest are only noted in the trace.
bool net_info_c::_init_cluster_names(const char* group_ip, std::vector<std::string>* filter) {
  ZKTR_ENTRY("net_info_c::_init_cluster_names");
  ZKTR_PRINT(TR_DEBUG, "Getting Cluster Net Info for IP %s\n", group_ip);
  std::vector<std::string> names;
  if (!_facade->get_network_name_by_ip(group_ip, &names)) {
    ZKTR_PRINT(TR_ERROR, "Unable to find cluster network name for ip %s\n", group_ip);
    trace_facade_errors(zktr, _facade);
    return false;
  }
  if (names.size() > 1) ZKTR_PRINT(TR_DEBUG, "Found more than one cluster network name resources for ip %s\n", group_ip);
  if (names.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to find one cluster network name resources for ip %s\n", group_ip);
    return false;
  }
  _netbios = _host = names.front();
  std::string local;
  if (!computer_name(plat::ComputerNameDnsFullyQualified, &local)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get fully qualified DNS name");
    return false;
  }
  const size_t dot = local.find('.');
  // The cluster name gets the domain of the local machine: with "GRP" and a local name of
  // "node1.corp.example" the result is "GRP.corp.example". A local name without a dot leaves the
  // bare cluster name.
  _fqdn = _host + (dot == std::string::npos ? std::string() : local.substr(dot));
  if (!_facade->get_res_prop_list(_host.c_str(), ms_cluster_c::resource_ip_address, filter)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get Group %s IP list", _host.c_str());
    trace_facade_errors(zktr, _facade);
    // Losing the address list is not fatal. The cleared filter makes _collect_adapters take all
    // addresses instead of only the group's.
    filter->clear();
  }
  return true;
}

// Gathers everything from the live system into an object that should be empty, since the lists are
// appended to. The names come first because the DNS and hosts file look-ups use them, and the
// adapters have to exist before their servers can be merged. A step that fails returns early,
// before _filled is set.
bool net_info_c::_init(const char* group_ip, int dns_flags, const char* script, const char* args,
                       const char* dns_host) {
  ZKTR_ENTRY("net_info_c::_init");
  _cluster = _facade && _facade->is_cluster_running();
  const bool group = group_ip && *group_ip;
  if (_cluster && !group) ZKTR_PRINT(TR_DEBUG, "No group ip for network info on cluster\n");
  std::vector<std::string> filter;
  if (_cluster && group) {
    if (!_init_cluster_names(group_ip, &filter)) return false;
  } else {
    if (!computer_name(plat::ComputerNameNetBIOS, &_netbios)) {
      ZKTR_PRINT(TR_ERROR, "Unable to get NetBIOS name");
      return false;
    }
    if (!computer_name(plat::ComputerNameDnsHostname, &_host)) {
      ZKTR_PRINT(TR_ERROR, "Unable to get DNS name");
      return false;
    }
    if (!computer_name(plat::ComputerNameDnsFullyQualified, &_fqdn)) {
      ZKTR_PRINT(TR_ERROR, "Unable to get fully qualified DNS name");
      return false;
    }
  }
  _read_optional_names();
  if (!_collect_adapters(filter)) return false;
  // The result is not used: a DNS server that cannot be asked does not stop the rest from being
  // gathered.
  _init_dns_servers(dns_host, dns_flags);
  if (script && !_run_check_script(script, args)) return false;
  // All three look-ups are done before they are combined, so that each result appears in the trace
  // even when the first one already matches.
  const bool by_host = ns_chat_c::find_host_name_in_hosts_file(_host.c_str());
  const bool by_fqdn = ns_chat_c::find_host_name_in_hosts_file(_fqdn.c_str());
  const bool by_netbios = ns_chat_c::find_host_name_in_hosts_file(_netbios.c_str());
  ZKTR_PRINT(TR_DEBUG, "find_host_name_in_hosts_file hostname_in_hostsfile %s", by_host ? "true" : "false");
  ZKTR_PRINT(TR_DEBUG, "find_host_name_in_hosts_file fqdn_in_host %s", by_fqdn ? "true" : "false");
  ZKTR_PRINT(TR_DEBUG, "find_host_name_in_hosts_file netbios_in_host %s", by_netbios ? "true" : "false");
  _in_hosts_file = by_host || by_fqdn || by_netbios;
  ZKTR_PRINT(TR_DEBUG, "find_host_name_in_hosts_file result %s", _in_hosts_file ? "true" : "false");
  _os_ver = static_cast<uint32_t>(sys_info_n::os_ver());
  check_server_c::get_external_ips(&_external_ips);
  _filled = true;
  return true;
}

// Writes only the names asked for, without building a full net_info_c: bit 1 of flags asks for the
// fully qualified name, bit 2 for the NetBIOS name, and 3 for both. On a cluster the group address
// is required and both names derive from the network name found for it.
bool net_info_c::partial_info(const char* group_ip, uint32_t flags, xml_item_c* item, ms_cluster_c* cluster) {
  ZKTR_ENTRY("net_info_c::partial_info");
  if (!item) return false;
  std::string fqdn, netbios;
  // The machine's own name is read even on a cluster, because its domain part is reused below
  // behind the cluster name.
  if ((flags & 1) && !computer_name(plat::ComputerNameDnsFullyQualified, &fqdn)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get fully qualified DNS name");
    return false;
  }
  if (cluster && cluster->is_cluster()) {
    if (!group_ip || !*group_ip) {
      ZKTR_PRINT(TR_DEBUG, "Cant get network name: group ip is not defined");
      return false;
    }
    std::vector<std::string> names;
    // A look-up that finds no name has none to give either.
    if (!cluster->get_res_prop_list(group_ip, ms_cluster_c::resource_network_name, &names) || names.empty()) {
      ZKTR_PRINT(TR_ERROR, "Unable to find cluster network name for ip %s", group_ip);
      trace_facade_errors(zktr, cluster);
      return false;
    }
    if (flags & 2) netbios = names.front();
    if (flags & 1) {
      const size_t dot = fqdn.find('.');
      fqdn = names.front() + (dot == std::string::npos ? std::string() : fqdn.substr(dot));
    }
  } else if ((flags & 2) && !computer_name(plat::ComputerNameNetBIOS, &netbios)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get NetBIOS name");
    return false;
  }
  // A name that was not asked for is still empty here and so writes no attribute.
  if (!fqdn.empty()) item->set_attribute("Fqdn", fqdn.c_str());
  if (!netbios.empty()) item->set_attribute("NetbiosNm", netbios.c_str());
  return true;
}

// Off a cluster this is the plain host look-up. On one, it first looks for the network name that
// belongs to the address, then falls back to the first name the cluster offers for it.
bool net_info_c::get_host_name(const char* ip, utl_stream_c& name, ms_cluster_c* cluster) {
  ZKTR_ENTRY("net_info_c::get_host_name");
  if (!cluster || !cluster->is_cluster()) return net_names_c::get_host_name(ip, name);
  // Names are appended with << below, so any text the caller left in the stream has to go first.
  name.truncate(0);
  if (ip && *ip) {
    std::vector<std::string> names;
    const bool found = cluster->get_network_name_by_ip(ip, &names);
    if (!found) trace_facade_errors(zktr, cluster);
    if (names.size() > 1) ZKTR_PRINT(TR_WARNING, "Found more than one cluster network name resources for ip %s\n", ip);
    if (found && !names.empty()) {
      ZKTR_PRINT(TR_NOTE, "Found cluster network name [%s] for ip %s\n", names.front().c_str(), ip);
      name << names.front().c_str();
      return true;
    }
    if (found) ZKTR_PRINT(TR_WARNING, "Can't Find one cluster network name resources for ip %s\n", ip);
  }
  std::string first;
  // Reached when the address is empty, when the look-up failed, or when it succeeded without a
  // name. A null address is passed on as empty text.
  if (!cluster->get_first_network_name_by_ip(ip ? ip : "", &first)) {
    trace_facade_errors(zktr, cluster);
    return false;
  }
  name << first.c_str();
  return true;
}

// Reads back the two names the static-style writer above produces. An absent attribute leaves the
// member as it is, and _filled is not changed, so this alone does not make lines return anything.
bool net_info_c::partial_info(xml_item_c* item) {
  if (!item) return false;
  read_text(item, "Fqdn", &_fqdn);
  read_text(item, "NetbiosNm", &_netbios);
  return true;
}

bool net_info_c::to_xml(xml_item_c* item) {
  if (!item) return false;
  if (!(item->set_attribute("Cluster", _cluster) && item->set_attribute("Host", _host.c_str()) &&
        item->set_attribute("Fqdn", _fqdn.c_str()) && item->set_attribute("NetbiosNm", _netbios.c_str()) &&
        item->set_attribute("VMIPInDNS", vm_ip_in_dns.c_str()) &&
        item->set_attribute("OpNmLstSup", _optional_names_supported)))
    return false;
  if (!new_child(item, "CheckNetResByScriptResult")->set_attribute("val", _script_result)) return false;
  if (!_optional_names.empty()) {
    xml_item_c* list = new_child(item, "OpNmLst");
    for (const std::string& n : _optional_names)
      if (!new_child(list, "OpNm")->set_attribute("OpNmStr", n.c_str())) return false;
  }
  // A host without adapters cannot be written, in line with from_xml, which also demands at least
  // one.
  if (_adapters.empty()) return false;
  xml_item_c* list = new_child(item, "AdLst");
  for (const auto& a : _adapters)
    if (!a->to_xml(new_child(list, "adapter"))) return false;
  if (!item->set_attribute("InHostsFile", _in_hosts_file) ||
      !item->set_attribute("OsVr", static_cast<int>(_os_ver)))
    return false;
  if (!_external_ips.empty()) {
    std::string text;
    for (uint32_t a : _external_ips) text += (text.empty() ? "" : ",") + std::to_string(a);
    if (!item->set_attribute("ExternalIPs", text.c_str())) return false;
  }
  return true;
}

// Replaces the contents with what the item holds and keeps whatever could be read. A false return
// therefore means incomplete data, not an empty object; only a null item leaves the object
// untouched.
bool net_info_c::from_xml(xml_item_c* item) {
  if (!item) return false;
  _clear();
  // The chain stops at the first attribute that cannot be read, and those after it are not tried.
  // This alone does not make the result false.
  if (!item->read_attribute("Cluster", _cluster, ni_bool) || !read_text(item, "Host", &_host) ||
      !read_text(item, "Fqdn", &_fqdn) || !read_text(item, "VMIPInDNS", &vm_ip_in_dns) ||
      !item->read_attribute("OpNmLstSup", _optional_names_supported, ni_bool))
    _optional_names_supported = false;  // an engine that knows none of them
  // The NetBIOS name decides whether the lists are read at all: without it the optional names and
  // the adapters are skipped and the result is false.
  const bool names = read_text(item, "NetbiosNm", &_netbios);
  bool adapters = false;
  if (names) {
    if (xml_item_c* list = item->child_named("OpNmLst"))
      for (xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item())
        if (const char* n = c->attribute_text("OpNmStr")) _optional_names.emplace_back(n);  // one without it: left out
    if (xml_item_c* list = item->child_named("AdLst")) {
      bool all = true;
      for (xml_item_c* c = list->first_child_item(); c && all; c = c->next_sibling_item()) {
        auto a = std::make_unique<adapter_info_c>();
        // The assignment also feeds the loop test, so reading stops at the first bad adapter,
        // which is freed here together with its servers.
        if ((all = a->from_xml(c))) _adapters.push_back(std::move(a));
      }
      // The adapters read before a bad one keep their servers too: merged either way.
      _init_dns_servers(nullptr, 0);
      adapters = all && !_adapters.empty();
    }
  }
  bool ok = names && adapters;
  // A missing element is accepted and leaves the script result false; an element whose value
  // cannot be read makes the whole result false.
  if (xml_item_c* check = item->child_named("CheckNetResByScriptResult"))
    if (!check->read_attribute("val", _script_result, ni_bool)) ok = false;
  if (adapters) {
    if (!item->read_attribute("InHostsFile", _in_hosts_file, ni_bool)) _in_hosts_file = false;
    // to_xml writes the version as a signed number, so it is read as one and then cast back.
    int os_ver = 0;
    if (item->read_attribute("OsVr", os_ver, ni_int)) _os_ver = static_cast<uint32_t>(os_ver);
    else ok = false;
    if (const char* ips = item->attribute_text("ExternalIPs")) {
      const std::string text = ips;
      // With "1,2" the loop takes "1" at 0, moves to 2, takes "2" and stops at 4. Empty pieces, as
      // from "1,,2" or empty text, are passed over.
      for (size_t at = 0; at <= text.size();) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        const std::string piece = text.substr(at, comma - at);
        at = comma + 1;
        if (piece.empty()) continue;
        unsigned int v = 0;
        // A piece that does not begin with a number is stored as 0 rather than left out.
        if (std::sscanf(piece.c_str(), "%u", &v) != 1) v = 0;
        _external_ips.push_back(v);
      }
    }
  }
  // Set even when the result is false, so that lines can show the part that was read.
  _filled = true;
  return ok;
}

// Returns the report as separate lines without line ends; print adds them. The order is names,
// adapters, then the merged server list.
std::vector<std::string> net_info_c::lines() const {
  std::vector<std::string> out;
  if (!_filled) return out;
  out.push_back("Computer name " + _host);
  out.push_back("Fully qualified domain name " + _fqdn);
  out.push_back("NetBios name " + _netbios);
  out.push_back(std::to_string(_optional_names.size()) + "optional NetBios names: ");
  for (const auto& n : _optional_names) out.push_back(n);
  out.push_back(std::to_string(_adapters.size()) + " adapters: ");
  for (const auto& a : _adapters) {
    out.push_back(" Adapter [" + a->name + "] (" + std::to_string(a->index) + "):");
    out.push_back(a->description);
    out.push_back(std::string("    DHCP ") + (a->dhcp_enabled ? "enabled" : "disabled"));
    if (a->nm_controlled) out.push_back("    NM controlled");
    out.push_back("    Metric " + std::to_string(a->metric));
    if (a->gateway) out.push_back("    Gateway" + dotted_address(a->gateway));
    if (!a->dns_servers.empty()) {
      out.push_back("  " + std::to_string(a->dns_servers.size()) + " DNS servers:");
      for (dns_server_info_c* s : a->dns_servers) out.push_back("    DNS Server " + dotted_address(s->address()));
    } else {
      out.push_back("    No default DNS server");
    }
    out.push_back("    " + std::to_string(a->addresses.size()) + " ip addresses:");
    for (const auto& r : a->addresses) out.push_back("      " + dotted_address(r.address) + " / " + dotted_address(r.mask));
  }
  out.push_back(std::to_string(_dns_servers.size()) + " DNS servers: ");
  for (const auto& s : _dns_servers) {
    out.push_back("    DNS Server " + dotted_address(s->address()));
    out.push_back(std::string("    DNS server is ") + (s->ad_integrated() ? "not " : "") + "ad integrated");
    out.push_back(std::string("    Scavenging is ") + (s->scavenging() ? "off" : "on"));
    if (s->records_count()) {
      out.push_back("      " + std::to_string(s->records_count()) + " records for " + _fqdn);
      for (const auto& r : s->records()) out.push_back("        " + dotted_address(r.first));
    } else {
      out.push_back("     No records for " + _fqdn);
    }
  }
  return out;
}

// Every line goes to the trace, and also to the file when one is given and open. A null file is
// allowed.
void net_info_c::print(FILE_c* out) const {
  ZKTR_ENTRY("net_info_c::print");
  const bool to_file = out && out->is_open();
  for (const std::string& l : lines()) {
    ZKTR_PRINT(TR_DEBUG, "%s\n", l.c_str());
    if (to_file) {
      const std::string line = l + "\n";
      out->write(line.data(), line.size());
    }
  }
}

bool net_info_c::is_ip_present(uint32_t address) const {
  return std::any_of(_adapters.begin(), _adapters.end(), [&](const auto& a) { return a->is_ip_on_adapter(address); });
}

// Compares with the optional names regardless of case, then asks each known DNS server whether it
// holds the alias.
bool net_info_c::is_alias_present(const char* name) const {
  if (!name) return false;
  for (const auto& n : _optional_names)
    if (::strcasecmp(n.c_str(), name) == 0) return true;
  return std::any_of(_dns_servers.begin(), _dns_servers.end(), [&](const auto& s) { return s->has_alias(name); });
}

// Compares the lists without regard to order. Equal size and one-way inclusion are not enough:
// {1,1,2} lies within {1,2,3}, but 3 is not in the first list, so the check runs both ways. How
// often a value repeats is not compared.
bool net_info_c::are_ips_identical(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size()) return false;
  auto within = [](const std::vector<uint32_t>& x, const std::vector<uint32_t>& y) {
    return std::all_of(x.begin(), x.end(), [&](uint32_t v) { return std::find(y.begin(), y.end(), v) != y.end(); });
  };
  return within(a, b) && within(b, a);
}

bool net_info_c::add_optional_netbios_name(const char* name) {
  ZKTR_ENTRY("net_info_c::add_optional_netbios_name");
  if (!name) return false;
  if (std::find(_optional_names.begin(), _optional_names.end(), name) != _optional_names.end()) {
    ZKTR_PRINT(TR_DEBUG, "Unable to add optional Netbios name %s. Its already exists.\n", name);
    return false;
  }
  registry_key_c key(optional_names_key, hklm);
  // Both registry calls return 0 for success, so the key is created only when the existence check
  // gives something else.
  if (registry_key_c::does_exist(optional_names_key, hklm) != 0 &&
      registry_key_c::create_key(optional_names_key, hklm, true) != 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to add optional Netbios name %s, unable to create  registry key %s", name,
               optional_names_key);
    return false;
  }
  // The name joins the list in memory first, because the registry value is written as one whole
  // list. If the write fails, pop_back takes it off again so that memory and registry stay in
  // step.
  _optional_names.emplace_back(name);
  string_list_c list;
  for (const auto& n : _optional_names) list.add_string(n.c_str());
  if (uint32_t e = key.set_value("OptionalNames", list)) {
    _optional_names.pop_back();
    utl_stream_c reason;
    reason.add_system_error_text(false, static_cast<int>(e));
    ZKTR_PRINT(TR_ERROR, "Unable to add optional netbios name %s; unable to write to registry for reason %s\n", name,
               reason.c_str());
    return false;
  }
  return true;
}

namespace {
// No part of the system fills or reads this table yet.
const char* const presence_names[4] = {"Present", "NotPresent", "Moved", "Unknown"};
}  // namespace

// Turns a state name into its index. The match is exact, and null or unknown text gives 3, the
// index of "Unknown".
uint32_t net_info_c::resource_presense_by_name(const char* name) {
  if (!name) return 3;
  for (uint32_t i = 0; i < 4; ++i)
    if (std::string(presence_names[i]) == name) return i;
  return 3;
}

// Any index outside the table gives "Unknown", which matches the fallback of
// resource_presense_by_name.
const char* net_info_c::resource_presense_name(uint32_t index) { return presence_names[index < 4 ? index : 3]; }
