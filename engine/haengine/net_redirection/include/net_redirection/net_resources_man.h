// Moves a master's network identity to the host that takes over and back:
// the moved IP addresses (over ip_man_c) and their announcement by
// gratuitous ARP), the DNS A records of the master's name, the computer name
// or its NetBIOS alias, the CNAME and NetBIOS aliases with their service
// principal names. One object per operation on the caller's stack (the
// cluster retry loop reuses one); messages go to the process's notifier with
// the scenario's ScenarioID and the operation's host index.
//
//   net_resources_man_c man(core, 0);
//   if (!man.add_net_res(conf, 2, true, false)) ...      // switch-over on the replica
//   man.release_net_res(conf, 1, true, true, false);     // the master gives it up
#pragma once
#include <cstdint>
#include <functional>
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
class ms_cluster_c;
class ns_chat_c;
class string_array_c;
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

// What an acquisition or a release changed, so that a roll-back undoes
// exactly that, last first.
struct net_res_undo_s {
  bool comp_name = false;  // the computer-name step succeeded
  bool ips = false;        // the IP step succeeded
  // The alias step: NetBIOS aliases that it added (add) or removed (release).
  std::vector<std::string> netbios;
  bool alias_step = false;
  struct cname_s {
    std::string server, alias, earlier_target;  // earlier_target empty: the record was created
    std::string target;
  };
  std::vector<cname_s> cnames;
  struct spn_s {
    std::string server, path;  // the account's ADsPath
    std::vector<std::string> values;
    bool appended = false;  // else deleted
  };
  std::vector<spn_s> spns;
  // The DNS step: each server's A records of the name before it.
  struct dns_s {
    std::string server;
    std::vector<uint32_t> earlier;
  };
  std::vector<dns_s> dns;
  std::string dns_name;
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
  // The host's failover cluster (null: not a cluster node, as the program has none yet).
  void _set_cluster(ms_cluster_c* cluster) { _cluster = cluster; }
  // For the acquisitions of this object from now on.
  void set_last_holder(net_res_holder_e holder) { _holder = holder; }

  // ----- The whole identity (net_res_orchestration.cpp)
  // Acquires the master's identity on this host: computer name, moved
  // addresses, aliases, then DNS (pointed at *address alone when given);
  // the resolver cache flushed on success. roll_back: when a step fails,
  // every step that succeeded is undone, last first.
  virtual bool add_net_res(scenario_conf_c& conf, uint64_t host_index, bool roll_back, bool continue_on_error,
                           const uint32_t* address = nullptr);
  net_res_step_t _add_net_res(scenario_conf_c& conf, uint64_t host_index, bool continue_on_error,
                              const uint32_t* address = nullptr);
  // On a cluster node up to 24 acquisitions for host 1, 5000 ms apart, with
  // roll-back on the last; elsewhere true at once.
  bool cluster_add_comp_name(scenario_conf_c& conf, utl_stream_c& error);
  // Gives the identity up: computer name, moved addresses, NetBIOS aliases.
  // notify: the messages of steps that succeeded too (failures always).
  virtual bool release_net_res(scenario_conf_c& conf, uint64_t host_index, bool roll_back, bool notify,
                               bool continue_on_error);
  net_res_step_t _release_net_res(scenario_conf_c& conf, uint64_t host_index, bool notify, bool continue_on_error);
  // What the last _add_net_res or _release_net_res changed, and its result.
  const net_res_undo_s& _last_changes() const { return _undo; }
  net_res_step_t last_step() const { return _last_step; }

  // ----- Presence (resource_presence.cpp)
  // Whether this host holds the configured identity: every resource
  // (require_all) or any one; *deciding names the resource that decided.
  virtual bool is_resource_present(scenario_conf_c& conf, uint64_t host_index, utl_stream_c& error, bool require_all,
                                   net_res_step_t* deciding = nullptr);

  // ----- Names (name_redirection.cpp)
  // The name the host giving up the master's identity takes (out: 64 bytes).
  static void _new_name_for_release(scenario_conf_c& conf, char* name);
  bool _add_comp_name(scenario_conf_c& conf, uint64_t host_index);
  bool _release_comp_name(scenario_conf_c& conf, uint64_t host_index, char* release_name = nullptr);
  // undo: what the step changed is recorded there.
  bool _update_alias(scenario_conf_c& conf, uint64_t host_index, bool add, net_res_undo_s* undo = nullptr);
  bool _update_cname(scenario_conf_c& conf, uint64_t host_index, const std::vector<std::string>& aliases, bool add,
                     utl_stream_c& error, net_res_undo_s* undo = nullptr);
  bool _switch_alias_spn(scenario_conf_c& conf, uint64_t host_index, bool add, net_res_undo_s* undo = nullptr);
  // AliasName split by the known lists (AliasInfo's DNS and NetBIOS lists,
  // matched without regard to case); a name in neither is left out.
  static void _alias_sets(const string_array_c& dns_list, const string_array_c& netbios_list,
                          const vkf_string_array_c& alias_name, std::vector<std::string>& netbios,
                          std::vector<std::string>& cnames);
  // The SPNs of the selected aliases on the giving account (remove) and of
  // those the receiving account lacks (add).
  static void _alias_spn_lists(const std::vector<std::string>& giving, const std::vector<std::string>& receiving,
                               const vkf_string_array_c& alias_name, const std::string& giving_host,
                               std::vector<std::string>& remove, std::vector<std::string>& add);
  // An alias from the scenario that may reach the registry, the directory
  // and DNS: a NetBIOS name (comp_rename_c::valid_name) and a host name.
  static bool is_alias_name(const char* name);

  virtual void _schedule_dns_scavenging(uint32_t scenario_id, uint64_t host_index, uint32_t dns_server,
                                        const char* host_name);

  // An enumerated scenario value (ConfigMode, Application) as its index:
  // a loaded scenario holds the name ("Regular"), a number stays a number.
  static uint32_t scenario_enum(scenario_conf_c& conf, uint32_t row, uint32_t enumeration);
  // Toward the master: Regular and host 1, or Backward and the failover replica.
  static bool works_toward_master(uint32_t config_mode, uint64_t host_index, uint64_t failover_replica);
  // The direction with where its targets and record name come from; with
  // EC2 (the replica's VirtualPlatformType) the full-system adapters are not used under IsP2P.
  static net_res_direction_s direction(uint32_t config_mode, uint32_t application, uint64_t host_index,
                                       uint64_t failover_replica, bool is_p2p, bool replica_on_ec2);

  static bool announce_net_res(scenario_conf_c& conf);
  // holder: how long the addresses are asked for first; free: called once
  // they are free to take, before they are configured.
  static bool _add_ip_addresses(scenario_conf_c& conf, uint64_t host_index, notifier_i* notifier = nullptr,
                                net_res_holder_e holder = net_res_holder_e::unknown,
                                const std::function<void()>& free = {});
  static bool _remove_ip_addresses(scenario_conf_c& conf, uint64_t host_index, notifier_i* notifier = nullptr);
  static void _scenario_moved_ips_to_string(scenario_conf_c& conf, utl_stream_c& out);

  // ----- DNS (dns_redirection.cpp)
  // A name that may reach the DNS updater (whose update batch is a script):
  // labels of letters, digits, '-' and '_', 1 to 63 bytes each, 253 in all.
  static bool is_dns_host_name(const char* name);
  // Points the record name at the direction's targets (or at the one address
  // given) on every configured server; true when at least one server holds
  // them. IR00280 per failing server, IR00281 at the end.
  // undo: each server's records before it are recorded there. to: where
  // its messages go instead of the manager's notifier.
  bool _switch_DNS(scenario_conf_c& conf, uint64_t host_index, const uint32_t* address = nullptr,
                   net_res_undo_s* undo = nullptr, notifier_i* to = nullptr);
  // What the DNS step reads of the scenario, so that it can run apart from it.
  struct dns_switch_s {
    uint32_t id = 0;
    uint64_t host_index = 0;
    bool toward_master = false, ad_integrated = false, is_p2p = false;
    std::vector<uint32_t> targets;
    std::string name, key_file;
    uint32_t ttl = 0;
    std::vector<std::string> servers;
  };
  // False (traced) when there is nothing the servers may be given.
  bool _plan_DNS(scenario_conf_c& conf, uint64_t host_index, const uint32_t* address, dns_switch_s& plan);
  // conf: for a peer-to-peer scenario's credentials (none: asked without them).
  bool _apply_DNS(const dns_switch_s& plan, scenario_conf_c* conf, net_res_undo_s* undo, notifier_i* to);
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
  // not_installed: no DHCP client on this host (none on most Linux hosts), so none
  // that needs a restart to register.
  enum class dhcp_restart_e { restarted, failed, shutting_down, not_installed };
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
  class records_ahead_c;
  static bool _move(scenario_conf_c& conf, uint64_t host_index, bool add, notifier_i* notifier,
                    net_res_holder_e holder = net_res_holder_e::unknown, const std::function<void()>& free = {});
  bool _is_cluster();
  void _notify(scenario_conf_c& conf, uint64_t host_index, const message_c& m);
  // Both roads' first step: with the computer name switched, the names of
  // the scenario must be NetBIOS names, else ER00411 and true (refused).
  bool _refuse_bad_names(scenario_conf_c& conf, uint64_t host_index, bool comp_name, const std::string& master);
  // A cluster's network taken over, as the switches say: IR00278 with the
  // name and the Server service restarted (who: the road, traced), IR00277
  // with the moved addresses.
  void _notify_cluster_taken(scenario_conf_c& conf, uint64_t host_index, bool comp_name, bool move_ip,
                             const char* name, const char* who);
  // Undoes what undo records, last first; false when a part could not be.
  bool _roll_back_add(scenario_conf_c& conf, uint64_t host_index, const net_res_undo_s& undo);
  bool _roll_back_release(scenario_conf_c& conf, uint64_t host_index, const net_res_undo_s& undo);

  uint64_t _platform_host_index = 0;
  bool _cluster_name_changed = false;
  net_res_ha_core_i* _core = nullptr;
  notifier_i* _notifier = nullptr;
  ms_cluster_c* _cluster = nullptr;
  net_res_holder_e _holder = net_res_holder_e::unknown;
  net_res_undo_s _undo;
  net_res_step_t _last_step = NET_RES_DONE;
};
