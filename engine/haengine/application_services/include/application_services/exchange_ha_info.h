// The Exchange record of the host HA information: the server as the
// directory describes it (exchange/ex2k_info.h) with what a scenario needs on
// top: the Exchange and web services, each store's mount state and mailbox
// count, public-folder replicas on the peer, the server roles and the
// DNS-redirection flag; written as "Exchange_server_information".
//
//   ex2k_ha_info_c record;
//   if (record.init("EXCH1", false, err, nullptr)) record.init_ex("exch2.corp.example", host);
//   record.set_redirect_dns_param(record.get_exchange_version_class());
//   record.redress_msExchOwningPFTree(host.store_manager);
//   record.save_to_xml(root);
//
// One thread at a time; init_ex blocks on the directory and the store manager.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "application_services/app_services_list.h"
#include "exchange/ex2k_info.h"

class ad_util_c;
class db_conf_c;
class exchange_support_i;
class ms_cluster_c;
class utl_stream_c;
class xml_item_c;

// A store with its mount state and the mailboxes homed on it.
class ex2k_ha_mdb_c : public e2k_mdb_c {
 public:
  ex2k_ha_mdb_c() { circular_log = log_file_size = 0; }
  // "database_mdb" under parent, with its "home_mdbs_of_pdb_list"; null for a null parent.
  virtual xml_item_c* save_to_xml(xml_item_c* parent) const;
  // From a "database_mdb" element: absent texts read empty, absent numbers keep theirs.
  virtual bool read_from_xml(const xml_item_c* element);

  uint32_t users_count = 0;
  bool is_mount = true;
};

class ex2k_ha_sg_c : public ex2k_storage_group_c {
 public:
  std::unique_ptr<e2k_mdb_c> new_store() override;
  // "storage_group" under parent holding its "mdbs_list".
  virtual xml_item_c* save_to_xml(xml_item_c* parent) const;
  // Replaces nothing already held: stores read are added, then all sorted by name.
  virtual bool read_from_xml(const xml_item_c* element);

  bool foreign_in_replist = false;  // a public folder of the group has a replica on the peer
};

// What the record asks of the host's Exchange store manager (the management
// objects of Exchange 2000/2003).
class ex2k_store_manager_i {
 public:
  struct status_s {
    std::string name;
    bool public_db = false;
    bool mounted = false;
  };
  virtual ~ex2k_store_manager_i() = default;
  virtual bool init(const char* server, utl_stream_c& err) = 0;
  virtual bool start_work_with_group(const char* group, utl_stream_c& err) = 0;
  virtual bool get_dbs_status_list(std::vector<status_s>& out, utl_stream_c& err) = 0;
  virtual void cancel_work_with_group() = 0;
  virtual void release() = 0;
  // The group's public folders with a replica on the peer (listed, not fixed).
  virtual bool list_pf_replicas_on_peer(const char* peer_short, const char* server, const char* group,
                                        std::vector<std::string>& out, utl_stream_c& err) = 0;
  // The DN of the public-folder tree public stores belong to.
  virtual bool get_proper_owning_pf_tree(std::string& dn, utl_stream_c& err) = 0;
};
// Over the host's management objects; the replica listing is not there yet
// (an empty list, traced).
std::unique_ptr<ex2k_store_manager_i> new_ex2k_host_store_manager();

// The users whose mailbox is on the store (its "homeMDBBL" back-links),
// system mailboxes left out; false with the reason when the store cannot be
// read. store_name is for messages.
bool ex2k_ha_mailbox_users(ad_util_c& ad, const char* store_dn, const char* store_name,
                           std::vector<std::string>& users, utl_stream_c& err);

// The host's parts init_ex works with; null members: the host's own.
struct ex2k_ha_host_s {
  exchange_support_i* exchange = nullptr;  // the version the service lists follow
  ms_cluster_c* cluster = nullptr;         // none: not a cluster node
  ex2k_store_manager_i* store_manager = nullptr;
};

class ex2k_ha_info_c : public ex2k_ad_info_c {
 public:
  ex2k_ha_info_c();
  ~ex2k_ha_info_c() override;
  std::unique_ptr<ex2k_storage_group_c> new_storage_group() override;
  std::unique_ptr<e2k_mdb_c> new_store() override;

  // After init (the directory's reading of the server) on a 2000/2003 host:
  // services, store mount states, mailbox counts, public-folder replicas on
  // the peer (peer_host: its fully qualified name, or null).
  void init_ex(const char* peer_host, const ex2k_ha_host_s& host = {});

  // "Exchange_server_information" under parent; null for a null parent.
  virtual xml_item_c* save_to_xml(xml_item_c* parent);
  // The first "Exchange_server_information" at or below start; null when it
  // or a required part is missing (what was read before stays).
  virtual xml_item_c* read_from_xml(xml_item_c* start);
  std::string status_text() const;

  // With "IsUpdateRoutingTable" true, public stores without a tree get the
  // proper one. Always true.
  bool redress_msExchOwningPFTree(ex2k_store_manager_i* manager = nullptr);
  // Exchange 2010 (class 3): redirection disabled unless "ExDisableRedirectDNS" says "False".
  void set_redirect_dns_param(int version_class);
  // Exchange 2010: keeps the first group's stores whose database file is a
  // checked item of the tree's first checked information-store root.
  static void uncheck_unchecked_items_by_db3(ex2k_ha_info_c* record, db_conf_c* tree);

  // 5 when missing or its word is 0.
  uint32_t service_start_type(const char* name) const;
  bool is_service_running(const char* name) const;
  const std::string& get_data_path() const { return servers_data_path; }
  bool get_disable_redirect_dns() const { return disable_redirect_dns; }

  std::vector<app_service_s> services;
  std::vector<app_service_s> additional_services;  // W3SVC and IISADMIN
  bool foreign = false;  // Exchange service principal names registered for the peer
  bool local = true;     // and for this host
  bool ccr_cluster = false;
  bool is_hub_transport_server = false;
  bool is_client_access_server = false;
  bool is_mailbox_server = false;
  bool is_dag_member = false;
  bool is_domain_admin = true;
  std::string organizational_unit;
  std::string servers_data_path;  // "DataPath" of this server
  bool disable_redirect_dns = false;

 private:
  const app_service_s* _service(const char* name) const;
  void _count_mailboxes_only(ad_util_c& ad);
};

// The parts of an Exchange serial number ("Version 6.5 (Build 7638.2:
// Service Pack 2)"); a part that cannot be read stays at its reset value
// (6.0, 0, 0, 0).
struct ex2k_serial_s {
  double version = 6.0;
  unsigned build = 0;
  unsigned build_revision = 0;
  unsigned service_pack = 0;
};
ex2k_serial_s ex2k_parse_serial_number(const char* text);
