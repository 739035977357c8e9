// Which Windows services make up an application on this host, as the
// application records of the host HA information list them. The host's
// application-service manager answers through this interface; without one
// the records fall back on own_record_services_c, which knows only what the
// records name themselves (a SQL Server instance's server and agent) and
// traces that the rest is not listed.
#pragma once
#include <memory>
#include <string>
#include <vector>

class db_conf_c;
class db_service_mng_c;

class app_record_services_i {
 public:
  virtual ~app_record_services_i() = default;
  // Each appends the names in start order; false when no list could be had.
  // instance: "HOST" or "HOST\NAME".
  virtual bool mssql_services(const char* instance, std::vector<std::string>& names) = 0;
  // sid none or empty: the services of every Oracle instance of the host.
  virtual bool oracle_services(const char* sid, std::vector<std::string>& names) = 0;
  virtual bool vcenter_services(db_conf_c* conf, std::vector<std::string>& names) = 0;
};

class own_record_services_c : public app_record_services_i {
 public:
  // The instance's server and agent services that are installed.
  bool mssql_services(const char* instance, std::vector<std::string>& names) override;
  bool oracle_services(const char* sid, std::vector<std::string>& names) override;
  bool vcenter_services(db_conf_c* conf, std::vector<std::string>& names) override;
};

// The lists of the host's application-service manager.
class manager_record_services_c : public app_record_services_i {
 public:
  manager_record_services_c();
  ~manager_record_services_c() override;
  bool mssql_services(const char* instance, std::vector<std::string>& names) override;
  bool oracle_services(const char* sid, std::vector<std::string>& names) override;
  bool vcenter_services(db_conf_c* conf, std::vector<std::string>& names) override;

 private:
  std::unique_ptr<db_service_mng_c> _mng;
};

// The SQL Server form of an application's tree: a "db_root" "SQL Server
// Instances" holding one "dbinstance" named by the "db_name" of the first node
// of type root_type (what: the tree's name in the traces). False without such
// a node or when out takes nothing; true with the root alone without "db_name".
bool app_record_sql_db_tree(db_conf_c* tree, const char* root_type, const char* what, db_conf_c* out);

// The "name" of each checked "dbinstance" item below the tree's root, depth
// first in document order ("checked" absent or "True").
std::vector<std::string> app_record_selected_instances(db_conf_c* conf);
