// One host's HA information, as the management side asks for it with
// "GetHAInfo": the host's network and system facts, the engine's account and
// rights, the is-alive result, the DNS servers that refused an update, the
// ping result, volumes, the monitored services and the application record of
// the server type. It is written and read as "System_information_data"; the
// request is "System_information_initialization_data" (ha_info_params_s).
//
//   ha_info_params_s params;
//   ha_info_c::read_init_params(request_item, params);
//   ha_info_c info;
//   info.version = "16.5.7.4795";
//   if (info.init(params)) {
//     info.set_is_alive_result(true, "");
//     info.save_to_xml(reply_item);
//   }
//
// An object belongs to the thread that made it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "application_services/ha_records.h"
#include "application_services/hyperv_ha_info.h"
#include "application_services/p2v_ha_info.h"
#include "ms_cluster/ms_cluster_info.h"
#include "network_services/net_info.h"
#include "scenario_conf/db_conf.h"
#include "utl/sys_info.h"

class app_record_services_i;
class exchange_support_i;
class ms_cluster_c;
class scenario_conf_c;
class utl_stream_c;
class xml_item_c;
class xml_tree_c;

// The request's parameters. Texts are copies; the domain password stays in
// the protected form it travels in. Wide texts are the UTF-16 of the
// request's UTF-8.
struct ha_info_params_s {
  static constexpr uint32_t unset = 0xFFFFFFFFu;

  uint32_t config_id = unset;
  uint32_t host_id = unset;
  uint32_t host_index = 1;
  int32_t server_type = 13;
  bool has_host_ip = false;
  std::string host_ip;
  uint32_t get_info_flags = 15;
  std::string check_script, check_script_args;
  std::string master_fqdn, replica_fqdn, vm_fqdn;
  std::string customized_services;  // names separated by '|'
  std::string ping_ip;
  bool get_dns_settings = false;
  bool try_dns_update = false;
  std::string dns_key_file_name;
  std::vector<std::string> public_dns_list;
  bool ping_check = false;
  std::string verify_script, verify_script_args;
  bool auto_db_check = false;
  bool auto_db_run = false;
  bool exclude_pf = false;
  db_conf_c db_conf;
  bool check_for_restore = false;
  bool bmr_restore = false;
  bool bmr_reverse_replication = false;
  uint32_t p2v_sc_id = unset;
  std::string domain_admin_name;
  std::string domain_password;  // protected form
  std::u16string local_dir;
  int32_t platform = 5;  // 0 HyperV, 1 Esx, 2 vSphere, 3 Xen, 4 EC2, 5 other
  std::u16string virtual_server, virtual_appliance;
  int32_t virtual_server_port = 0;
  bool virtual_server_use_ssl = false;
  std::u16string datacenter_id, platform_host_id, host_system_id, storage_id, storage_name, resource_id,
      preferred_name;
  std::u16string cloud_account, cloud_instance, cloud_region;
  std::u16string recovery_instance_id;
};

class ha_info_c : public net_info_c {
 public:
  // Customized-service states: 0 to 4 the start type, then these.
  enum : uint32_t { service_state_unknown = 5, service_access_denied = 6, service_missing = 7 };
  static constexpr size_t user_name_limit = 1023;

  ha_info_c();
  ~ha_info_c() override;

  // Gathers this host's information for the request. False only when the
  // network information was asked for and could not be had, or an Exchange
  // 2000/2003 master's directory information could not be read. The DNS
  // test appends the host's own DNS servers to params' public list.
  bool init(ha_info_params_s& params);
  // The host's cluster facade (not owned; none: not a cluster node) and the
  // Exchange layer (not owned; none: not on this host). Set before init.
  void set_cluster(ms_cluster_c* cluster);
  void set_exchange(exchange_support_i* exchange) { _exchange = exchange; }
  // The application-service manager's service lists (not owned; none: the
  // records list what they name themselves). Set before init.
  void set_record_services(app_record_services_i* services) { _record_services = services; }
  // The same, owned by this object.
  void set_record_services(std::shared_ptr<app_record_services_i> services) {
    _owned_record_services = std::move(services);
    _record_services = _owned_record_services.get();
  }
  // Double quotes of the message become single quotes (it stands in an attribute).
  void set_is_alive_result(bool alive, const char* message);
  // The document as the last child of parent.
  void save_to_xml(xml_item_c* parent);
  // The document as the tree's root (an earlier tree is dropped).
  void save_to_xml(xml_tree_c& tree);
  // From the first "System_information_data" at or below start.
  bool read_from_xml(xml_item_c* start);

  // ----- the request
  // From the first "System_information_initialization_data" at or below start.
  static bool read_init_params(xml_item_c* start, ha_info_params_s& params);
  // The request for a host of the scenario; the tree's earlier content is dropped.
  static bool make_init_xml_from_cfg(scenario_conf_c& conf, xml_tree_c& tree, uint64_t host_index, bool exclude_pf,
                                     bool try_dns_update, bool check_for_restore, bool bmr_restore);
  // The request of an assured-recovery test of one host.
  static void make_init_xml_for_host(scenario_conf_c& conf, xml_tree_c& tree, uint64_t host_index, bool exclude_pf,
                                     uint32_t get_info_flags, const char* master_fqdn, const char* replica_fqdn);
  static void _make_p2v_init_xml(scenario_conf_c& conf, xml_item_c* host, uint64_t host_index);

  // ----- the DNS, ping and name checks
  // With the request's DNS test on: each server of the public list, then the
  // host's own, that refuses the name's TTL change goes to failed_dns_servers.
  void _try_update_dns_record(ha_info_params_s& params);
  // Sets the TTL of name's A records at server (dotted IPv4) to t + 1 and back
  // to t; true when both writes took. password: the protected stored form.
  static bool can_update_dns_ttl(const char* server, const char* name, const char* key_file, bool use_credentials,
                                 const char* user, const char* password);
  // With the request's ping check on: can_ping = the ping address answers.
  void _ping_check(const ha_info_params_s& params);
  // This host's fully qualified name, on a running cluster the network name
  // that owns ip with this node's DNS suffix; false (traced) when not known.
  bool get_fully_qualified_name(const char* ip, utl_stream_c& out);

  sys_info_c system_info;
  std::string user_name;  // at most user_name_limit characters once read
  bool is_domain_admin = false;
  bool is_local_account = false;
  bool is_local_admin = false;
  bool is_enterprise_admin = false;
  bool is_domain_admins_member = false;
  std::string root_domain_name, local_domain_name;
  bool is_alive = false;
  std::string is_alive_message;
  bool net_traffic_dir = false;
  std::string net_traffic_dir_message;
  int32_t server_type = 13;
  bool initialised = false;
  uint32_t get_info_flags = 15;
  std::string version;
  uint32_t join_status = 0;  // 0 unknown, 1 not joined, 2 workgroup, 3 domain
  std::string join_string;
  std::vector<std::pair<std::string, uint32_t>> customized_services;  // name, state
  std::vector<std::string> failed_dns_servers;
  bool can_ping = true;
  bool selinux = false;
  p2v_ha_info_c p2v_record;
  // Read from the cluster when the host is gathered, not when it is made.
  ms_cluster_info_c cluster_info{ms_cluster_info_c::empty_t{}};
  ex2k_ha_migration_c exchange_record;
  mssql_ha_info_c sql_record;
  hyperv_ha_info hyperv_record;
  std::vector<std::pair<std::string, int32_t>> volumes;  // drive name, drive type
  iis_ha_info_c iis_record;
  cs_ha_info_c cs_record;
  sps_ha_info_c sps_record;
  vtc_ha_info_c vtc_record;
  crm_ha_info_c crm_record;
  ssrs_ha_info_c ssrs_record;
  oracle_ha_info_c oracle_record;

 private:
  void _reset();
  xml_item_c* _make_document();
  void _write_application(xml_item_c* root);
  void _read_application(xml_item_c* root);
  void _gather_application(ha_info_params_s& params);
  void _gather_exchange(ha_info_params_s& params, bool* directory_failed);
  bool _exchange_from_helper(const std::string& server, const std::string& peer, bool exclude_pf);
  void _gather_full_system(const ha_info_params_s& params);
  void _gather_join_state();
  void _gather_account();
  void _gather_volumes();
  void _gather_customized_services(const std::string& list);
  // params' peer as the SQL Server record takes it.
  std::string _sql_peer(const ha_info_params_s& params) const;
  void _trace_sql_status();

  bool _network_read = false;
  ms_cluster_c* _cluster = nullptr;
  exchange_support_i* _exchange = nullptr;
  app_record_services_i* _record_services = nullptr;
  std::shared_ptr<app_record_services_i> _owned_record_services;
};
