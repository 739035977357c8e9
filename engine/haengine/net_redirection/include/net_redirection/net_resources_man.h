// Moves a master's network identity to the host that takes over and back:
// the moved IP addresses (over ip_man_c) and their announcement by
// gratuitous ARP; the DNS and name steps build on it. One object per
// operation on the caller's stack; messages go to the process's notifier
// with the scenario's ScenarioID and the operation's host index.
//
//   net_resources_man_c man(core, 0);
//   if (!net_resources_man_c::_add_ip_addresses(conf, 2)) ...
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "net_redirection/ha_core_face.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/typed_list.h"
#include "utl/value_list.h"

class scenario_conf_c;
class net_info_c;
class notifier_i;
class ns_chat_c;
class ms_cluster_c;
class vkf_string_array_c;
struct ip_mask_s;

// The result of acquiring or giving up the identity, and the deciding
// resource of the presence check.
enum net_res_step_t : uint32_t {
  NET_RES_IP = 0,
  NET_RES_DNS = 1,
  NET_RES_COMP_NAME = 2,
  NET_RES_ALIAS = 3,
  NET_RES_DONE = 4,
};

// Which host's addresses and name an operation on a host index points at.
struct net_res_direction_s {
  bool toward_master = false;
  // The address-list property the targets come from ("MasterIPinDNS", ...),
  // empty when the full-system adapters' addresses replace it.
  const char* list_property = "";
  bool full_system_adapters = false;
  // "VirtualMachineFQName" for a Hyper-V scenario, else "MasterFQName".
  const char* name_property = "";
};

class net_resources_man_c {
 public:
  // core: the HA core's face (the program's core; null: none, every call
  // that needs it fails). notifier: null is the process's.
  net_resources_man_c(net_res_ha_core_i* core, uint64_t platform_host_index, notifier_i* notifier = nullptr);
  virtual ~net_resources_man_c();
  net_resources_man_c(const net_resources_man_c&) = delete;
  net_resources_man_c& operator=(const net_resources_man_c&) = delete;

  uint64_t platform_host_index() const { return _platform_host_index; }
  bool cluster_name_changed() const { return _cluster_name_changed; }

  virtual void _schedule_dns_scavenging(uint32_t scenario_id, uint64_t host_index, uint32_t dns_server,
                                        const char* host_name);

  // Toward the master: Regular and host 1, or Backward and the failover replica.
  static bool works_toward_master(uint32_t config_mode, uint64_t host_index, uint64_t failover_replica);
  // The direction with where its targets and record name come from; with
  // EC2 (the replica's VirtualPlatformType) the full-system adapters are not used under IsP2P.
  static net_res_direction_s direction(uint32_t config_mode, uint32_t application, uint64_t host_index,
                                       uint64_t failover_replica, bool is_p2p, bool replica_on_ec2);

  static bool announce_net_res(scenario_conf_c& conf);
  static bool _add_ip_addresses(scenario_conf_c& conf, uint64_t host_index, notifier_i* notifier = nullptr);
  static bool _remove_ip_addresses(scenario_conf_c& conf, uint64_t host_index, notifier_i* notifier = nullptr);
  static void _scenario_moved_ips_to_string(scenario_conf_c& conf, utl_stream_c& out);

  // ----- DNS (dns_redirection.cpp)
  // A name that may reach the DNS updater (whose update batch is a script):
  // labels of letters, digits, '-' and '_', 1 to 63 bytes each, 253 in all.
  static bool is_dns_host_name(const char* name);
  // Points the record name at the direction's targets (or at the one address
  // given) on every configured server; true when at least one server holds
  // them. IR00280 per failing server, IR00281 at the end.
  bool _switch_DNS(scenario_conf_c& conf, uint64_t host_index, const uint32_t* address = nullptr);
  // The addresses of the direction's list (prefix lengths dropped); the
  // full-system adapters' from the HA core where the direction says so.
  std::vector<uint32_t> _dns_targets(scenario_conf_c& conf, uint64_t host_index);
  // Gives back to each DNS server of info the host's addresses it held then
  // and holds no more (TTL 3600); ER00257 / ER00258 into error. key_file:
  // the scenario's DNS_KeyFilename for servers that take signed updates only.
  // host_name: the name info's servers were asked about (none: info's own FQDN).
  bool _return_dns_records(uint32_t scenario_id, uint64_t host_index, net_info_c& info, utl_stream_c& error,
                           const char* key_file = nullptr, const char* host_name = nullptr);
  // "VirtualMachineFQName" of a Hyper-V scenario, else "MasterFQName".
  static std::string _record_name(scenario_conf_c& conf);
  // The A records of name on one server: up to five queries 1000 ms apart
  // (the process clock's pause) while none come. 0 or the DNS error, whose
  // text is appended to error.
  static int _get_dns_recs(const char* server, const char* name, std::vector<uint32_t>& out, utl_stream_c& error);
  // The record name's addresses on the scenario's first server that answers;
  // every later server must hold the same set, else consistent is false.
  static bool _get_dns_recs(scenario_conf_c& conf, std::vector<uint32_t>& out, utl_stream_c& error,
                            bool& consistent);
  // The TTL of host's A records on server; the DNS error text on failure.
  static bool update_ttl(const char* server, const char* host, const char* key_file, utl_stream_c& error, uint32_t ttl,
                         bool use_credentials, const char* user, const char* password);

  // This host's DNS resolver cache flushed (the process's dns_cache_flush_c
  // over "DNSAPI.dll"); failures only traced.
  static void _flush_dns();
  // The adapters' DNS registration switched on; when an adapter changed, the
  // DHCP client restarted. Texts of failures go to error.
  static bool add_update_DNS_flag(utl_stream_c& error);
  // Switched off for host_name (none: this host), the DHCP client restarted
  // and the host's A records each DNS server lost since given back. cluster:
  // the facade that tells a cluster node (none: not one), whose own records
  // are given back too.
  bool remove_update_DNS_flag(uint32_t scenario_id, uint64_t host_index, utl_stream_c& error, const char* host_name,
                              ms_cluster_c* cluster = nullptr);
  // "Dhcp" restarted with "WinHttpAutoProxySvc" freed of its dependency on it
  // meanwhile; a failure within 25 s of the first try is tried once more.
  enum class dhcp_restart_e { restarted, failed, shutting_down };
  static dhcp_restart_e _restart_dhcp(utl_stream_c& why);

  // The entries of an address list that parse; each other one traced
  // ("Unexpected ip %s\n") and skipped.
  static void _moved_ips(const vkf_string_array_c& list, value_list_ct<ip_mask_s>& out);
  static void _moved_ips_to_string(const vkf_string_array_c& list, utl_stream_c& out);

 private:
  // IsP2P: the domain administrator's credentials for the DNS API (the
  // password decrypted, never traced); a failure is traced and the server
  // is still asked, without them.
  static void _set_credentials(scenario_conf_c& conf, ns_chat_c& dns);
  static bool _move(scenario_conf_c& conf, uint64_t host_index, bool add, notifier_i* notifier);

  uint64_t _platform_host_index = 0;
  bool _cluster_name_changed = false;
  net_res_ha_core_i* _core = nullptr;
  notifier_i* _notifier = nullptr;
};
