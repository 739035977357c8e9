// The SQL Server record of the host HA information: one entry per instance
// of the host (or per instance the scenario's tree selects), with what the
// management side needs to build and check a SQL Server scenario. Gathered
// from the registry, the service manager and the directory; no SQL
// connection is opened.
//
//   mssql_ha_info_c sql;
//   sql.init("node2.corp.example", &tree, "10.0.0.7");
//   sql.save_to_xml(root);   // "MSSQL_Server"
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "application_services/app_services_list.h"

class app_record_services_i;
class db_conf_c;
class ms_cluster_c;
class xml_item_c;

// A product version: "9.00.3042.00", its service-pack level and edition.
class app_version_info_c {
 public:
  app_version_info_c() = default;
  explicit app_version_info_c(const char* version) { set_product_ver(version); }
  virtual ~app_version_info_c() = default;

  void set_product_ver(const char* version);
  void set_product_level(const char* level) { product_level = level ? level : ""; }
  void set_product_edition(const char* edition) { product_edition = edition ? edition : ""; }
  // The i-th dotted part as atoi reads it; 0 past the last one.
  int part(size_t i) const;

  // The same version text (case counts).
  virtual bool is_equal(const app_version_info_c& other) const;
  // Appends the printed form (nothing for a plain version); true.
  virtual bool print(std::string& out) const;

  std::string product_ver, product_level, product_edition;
  std::vector<std::string> parts;
};

class sql_version_info_c : public app_version_info_c {
 public:
  sql_version_info_c() = default;
  explicit sql_version_info_c(const char* version) : app_version_info_c(version) {}
  // The instance's Setup "Version", "SP" and "edition"; empty when unread.
  static std::unique_ptr<sql_version_info_c> of_instance(const char* designation);
  // The same into this record; true.
  bool refresh(const char* designation);

  // Another SQL Server version of the same major version and level.
  bool is_equal(const app_version_info_c& other) const override;
  // "SQL Server 2005 SP2".
  bool print(std::string& out) const override;
};

class mssql_ha_info_c {
 public:
  struct inst_state_s {
    std::string name;  // "HOST" or "HOST\NAME"
    std::vector<app_service_s> services;
    bool foreign = false;
    bool local = true;
    std::string port, service_account, master_db_path, master_db_log_path, inst_ad_root_dn;
    uint32_t sql_version = 0;
    bool tcp_enabled = false;
    std::unique_ptr<sql_version_info_c> version_info;
    int16_t filestream_level = 0;

    // The service's start type; 0 when it is not listed.
    uint32_t start_type_of(const char* service) const;
    // The first "MSSQL..." service runs.
    bool sql_service_running() const;
    bool service_account_is_local() const;
  };

  mssql_ha_info_c() = default;
  ~mssql_ha_info_c();
  mssql_ha_info_c(const mssql_ha_info_c&) = delete;
  mssql_ha_info_c& operator=(const mssql_ha_info_c&) = delete;

  // Gathers the instances on this host. peer: the scenario's other host;
  // host_ip: the request's address (cluster aware through cluster, none:
  // not a node); services: the application-service manager (none: the
  // record's own fallback). False when a selected instance's host name
  // cannot be had (nothing listed then).
  bool init(const char* peer, db_conf_c* conf, const char* host_ip, ms_cluster_c* cluster = nullptr,
            app_record_services_i* services = nullptr);
  bool save_to_xml(xml_item_c* parent) const;
  // The first "MSSQL_Server" at or below start replaces the list.
  bool read_from_xml(xml_item_c* start);
  std::string status_text() const;

  std::vector<std::unique_ptr<inst_state_s>> instances;
  bool initialized = false;
  std::string peer_fqdn;  // the peer init was given

 private:
  std::unique_ptr<inst_state_s> _gather_instance(const std::string& name, const char* peer,
                                                 app_record_services_i& services) const;
};
