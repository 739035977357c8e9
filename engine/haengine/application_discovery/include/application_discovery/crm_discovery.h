// The discoverer of a Dynamics CRM scenario: the CRM web site's
// configuration file, its configuration and organisation databases (moved
// out of the SQL Server discoverer's answer), the e-mail router's files, the
// Reporting Services instances with their files and databases, and the SQL
// Server instances holding those databases.
//
//   crm_discovery_c d;                 // the engine's SQL Server discoverer
//   d.fetch_db_info(nullptr, nullptr, nullptr, ip, product, is_ar, reg_synchro, tree);
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "application_discovery/apps_discovery.h"

class xml_item_c;

class crm_discovery_c : public apps_discovery_c {
 public:
  // sql: the SQL Server discoverer to run (borrowed); null takes the one the
  // factory gives for SQL Server, and without one the discovery fails.
  explicit crm_discovery_c(apps_discovery_c* sql = nullptr) : _sql(sql) {}
  // False with the failure's text in out_text.
  bool fetch_db_info(const char* user_name, const char* password, const char* database_name, const char* ip,
                     int32_t product, bool it_is_ar, bool reg_synchro, utl_stream_c& out_text) override;

  // "<org>_MSCRM" (the last of several "_" parts is "MSCRM", any case).
  static bool is_org_db_name(const char* name);
  // The report server's configuration path without "\ReportServer\rsreportserver.config"
  // (its last 35 characters); a shorter path whole.
  static std::string rs_base_directory(const std::string& config_path);
  static void uncheck_subtree(xml_item_c* node);
  // The instance part of a SQL Server name ("" for a default instance),
  // added once, ignoring case.
  static void add_instance_name(std::vector<std::string>& list, const std::string& server);

 private:
  apps_discovery_c* _sql;
};
