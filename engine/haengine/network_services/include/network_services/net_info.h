// How one host is known on the network: its names, its optional NetBIOS
// names, its adapters with their IPv4 addresses, and the DNS servers those
// adapters use with what each holds about the host. Filled on the host it
// describes (_init), exchanged with the peer engine as "NetInfo" XML.
//
//   net_info_c info;
//   if (info._init(nullptr, 15, nullptr, nullptr, nullptr) && info.to_xml(item)) ...
//
// Adapters come from platform/netcfg: the interfaces of the host's network
// namespace (rtnetlink) with what the adapter table adds. The static name
// look-ups are net_names_c's (authentication/net_info.h), so the common
// floor keeps them. An object belongs to the thread that built it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "authentication/net_names.h"
#include "network_services/dns_server_info.h"

class xml_item_c;
class FILE_c;
class ms_cluster_c;
class utl_stream_c;

class net_info_c : public net_names_c {
 public:
  static constexpr uint32_t os_ver_unknown = 40;
  // How long the check script may run.
  static constexpr uint32_t check_script_limit_ms = 60000;

  class adapter_info_c {
   public:
    struct address_s {
      uint32_t address = 0, mask = 0;
    };
    adapter_info_c() = default;
    void _clear();
    bool is_ip_on_adapter(uint32_t address) const;
    bool is_ip_in_dns(uint32_t address) const;
    bool to_xml(xml_item_c* item) const;
    bool from_xml(xml_item_c* item);

    std::string name, description;
    int32_t metric = -1;
    std::vector<address_s> addresses;
    uint32_t gateway = 0;
    std::vector<dns_server_info_c*> dns_servers;  // not owned
    bool dhcp_enabled = false;
    uint32_t index = 0;
    bool nm_controlled = false;
    bool operational = false;  // collected only; not part of the XML
    // Servers read from XML, until the owner merges them.
    std::vector<std::unique_ptr<dns_server_info_c>> _read_servers;
  };

  net_info_c();
  virtual ~net_info_c();
  net_info_c(const net_info_c&) = delete;
  net_info_c& operator=(const net_info_c&) = delete;

  // The cluster facade _init asks (not owned; none: not a cluster node).
  void _set_cluster(ms_cluster_c* facade) { _facade = facade; }
  // group_ip: the cluster group's address (null on a node); flags: the DNS
  // queries (0 or 15); script: a check script run with args (split at blanks).
  // On a running cluster with a group IP the names are the group's network
  // name and only the group's IP-address resources are collected.
  bool _init(const char* group_ip, int dns_flags, const char* script, const char* args, const char* dns_host);
  virtual bool to_xml(xml_item_c* item);
  virtual bool from_xml(xml_item_c* item);
  // "Fqdn" (flag 1) and "NetbiosNm" (flag 2) of this host, or on a cluster
  // node (cluster: the facade, none: not a node) of the virtual server whose
  // group owns group_ip.
  static bool partial_info(const char* group_ip, uint32_t flags, xml_item_c* item, ms_cluster_c* cluster = nullptr);
  bool partial_info(xml_item_c* item);
  // The host name under which ip is served: on a cluster node the network
  // name of ip's group (else the facade's first network name for it), on
  // any other host the DNS host name.
  using net_names_c::get_host_name;
  static bool get_host_name(const char* ip, utl_stream_c& name, ms_cluster_c* cluster);
  // Each line to the trace, and to out when given.
  void print(FILE_c* out) const;
  // The lines print writes.
  std::vector<std::string> lines() const;

  bool is_ip_present(uint32_t address) const;
  bool is_alias_present(const char* name) const;
  static bool are_ips_identical(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);
  bool add_optional_netbios_name(const char* name);

  static uint32_t resource_presense_by_name(const char* name);
  static const char* resource_presense_name(uint32_t index);

  bool filled() const { return _filled; }
  bool cluster() const { return _cluster; }
  bool optional_names_supported() const { return _optional_names_supported; }
  const std::string& host_name() const { return _host; }
  const std::string& fqdn() const { return _fqdn; }
  const std::string& netbios_name() const { return _netbios; }
  const std::vector<std::string>& optional_names() const { return _optional_names; }
  const std::vector<std::unique_ptr<adapter_info_c>>& adapters() const { return _adapters; }
  const std::vector<std::unique_ptr<dns_server_info_c>>& dns_servers() const { return _dns_servers; }
  bool script_result() const { return _script_result; }
  bool in_hosts_file() const { return _in_hosts_file; }
  uint32_t os_ver() const { return _os_ver; }
  const std::vector<uint32_t>& external_ips() const { return _external_ips; }
  std::string vm_ip_in_dns;

  void _clear();
  // Merges the adapters' DNS servers into one object per address and, with
  // flags, queries each on its own thread.
  bool _init_dns_servers(const char* host, int flags);
  // How long the check script may run (tests shorten it).
  void _set_script_limit_ms(uint32_t ms) { _script_limit_ms = ms; }

 private:
  bool _collect_adapters(const std::vector<std::string>& filter);
  bool _init_cluster_names(const char* group_ip, std::vector<std::string>* filter);
  bool _run_check_script(const char* script, const char* args);
  void _read_optional_names();

  bool _filled = false;
  bool _cluster = false;
  bool _optional_names_supported = true;
  std::string _host, _fqdn, _netbios;
  std::vector<std::string> _optional_names;
  std::vector<std::unique_ptr<dns_server_info_c>> _dns_servers;
  std::vector<std::unique_ptr<adapter_info_c>> _adapters;
  bool _script_result = false;
  bool _in_hosts_file = false;
  uint32_t _os_ver = os_ver_unknown;
  std::vector<uint32_t> _external_ips;
  uint32_t _script_limit_ms = check_script_limit_ms;
  ms_cluster_c* _facade = nullptr;
};
