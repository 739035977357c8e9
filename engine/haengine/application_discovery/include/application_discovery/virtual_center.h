// The discoverer of a vCenter scenario: the vCenter Server of this host as a
// discovery tree (the server with vpxd.cfg, its certificate files and
// upgrade folder, optionally its database-connection key, its database as
// the SQL Server or Oracle discoverer sees it, kept to what belongs to
// vCenter, and its licence-server setting).
//
//   virtual_center_c vc;                   // SQL Server and Oracle from the factory
//   utl_stream_c tree;
//   vc.fetch_db_info(user, password, db, ip, product, is_ar, reg_synchro, tree);
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "application_discovery/apps_discovery.h"

class db_obj_c;
template <class T>
class xml_tree_ct;
typedef xml_tree_ct<db_obj_c> db_obj_tree_c;

class virtual_center_c : public apps_discovery_c {
 public:
  // Gives the discoverer of an application index (4 SQL Server, 2 Oracle),
  // owned by the caller, or null.
  using discoverer_source_t = std::function<apps_discovery_c*(int32_t)>;

  virtual_center_c();
  explicit virtual_center_c(discoverer_source_t source);

  bool fetch_db_info(const char* user_name, const char* password, const char* database_name, const char* ip,
                     int32_t product, bool it_is_ar, bool reg_synchro, utl_stream_c& out_text) override;

  struct request_s {
    const char* user_name;
    const char* password;
    const char* database_name;
    const char* ip;
    int32_t product;
    bool it_is_ar;
    bool reg_synchro;
  };
  bool fill_server_node(const request_s& request, db_obj_tree_c& tree, utl_stream_c& error);
  void fill_registry_node(db_obj_tree_c& tree, db_obj_c* server, int32_t product, bool it_is_ar);
  bool fill_db_node(const request_s& request, db_obj_c* server, db_obj_tree_c& tree, utl_stream_c& error);
  bool filter_db_tree(int32_t product, bool it_is_ar, bool is_sql, const std::string& answer, db_obj_tree_c& tree,
                      db_obj_c* db_root, const std::string& instance, const std::string& db_name,
                      utl_stream_c& error);
  static bool is_system_db(const char* name);
  bool fill_ls_root_node(int32_t product, bool it_is_ar, db_obj_tree_c& tree, utl_stream_c& error);

 private:
  discoverer_source_t _source;
};
