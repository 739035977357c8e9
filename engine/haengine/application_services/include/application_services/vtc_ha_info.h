// The vCenter Server record of the host HA information: its installation,
// version, database connection (SQL Server or Oracle, local or remote, by an
// ODBC data source), ports, licence-server settings, managed address and
// services. The database password is carried as vCenter's own configuration
// stores it (a replica's configuration takes it so); it is never decrypted
// here and never printed or traced.
//
//   vtc_ha_info_c vc;
//   vc.init(&tree);
//   vc.save_to_xml(root);   // "vCenter"
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "application_services/oracle_ha_info.h"

class app_record_services_i;
class db_conf_c;
class xml_item_c;

class vtc_ha_info_c {
 public:
  using service_c = oracle_ha_inst_c::service_c;

  // Gathers the record from this host; services: the application-service
  // manager (none: the record's own fallback).
  void init(db_conf_c* conf, app_record_services_i* services = nullptr);
  void services_init(db_conf_c* conf, app_record_services_i* services = nullptr);
  bool save_to_xml(xml_item_c* parent) const;
  // False when no "vCenter" or no "vtc_services_root" is found (the
  // attributes read are kept).
  bool read_from_xml(xml_item_c* start);
  // One line per member but the password.
  std::string status_text() const;
  // The SQL Server tree of vCenter's database into out: a root "SQL Server
  // Instances" with the "vc_db_root" item's "db_name" as its instance.
  // False when conf has no "vc_db_root".
  static bool create_sql_db_tree(db_conf_c* conf, db_conf_c* out);

  std::string version, install_path, odbc_dsn;
  bool trusted_connection = false;
  bool db_distributed = false;
  int32_t db_type = 0;  // 1 SQL Server, 2 Oracle, 3 DB2
  std::string db_name, db_server_name, db_instance_name, db_user_name;
  std::string db_password;  // as vCenter's configuration stores it
  std::string web_center_port, heart_beat_port, http_proxy_port, https_proxy_port;
  bool lic_used = false;
  bool lic_distributed = false;
  std::string lic_port, lic_server_name, lic_path_name;
  std::string managed_ip_in_registry, real_managed_ip;
  std::vector<std::unique_ptr<service_c>> services;

 private:
  void _clear_attributes();
};
