// The SharePoint discoverer: the farm this host belongs to, read through the
// host's SharePoint configuration and the farm link's browse manager
// (sharepoint_iis/sps_support.h), written as a discovery tree. fetch_db_info
// writes the whole farm (farm objects, the farm's databases with their files
// on this host, this host's web site and SharePoint directories, the other
// databases of its instances, "NEW_SQL"); fetch_db_topology the farm's
// servers with their roles and services. Every SQL Server connection uses
// Windows authentication. One thread uses a discoverer.
//
// The static queries answer from a SharePoint tree's root (a tree that
// another part keeps): roles, instances, whether the configuration database
// is reachable, and the tree in the form of a SQL Server discovery tree.
//
//   moss_discovery_c d;
//   utl_stream_c tree;
//   d.fetch_db_info(nullptr, nullptr, nullptr, nullptr, 1, true, false, tree);
//   if (moss_discovery_c::has_server_role(root, "db_role")) ...
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "application_discovery/apps_discovery.h"
#include "sharepoint_iis/sps_support.h"

class db_conf_c;
class db_obj_c;
class sql_db_manager_c;
class xml_item_c;
class xml_tree_c;

class moss_discovery_c : public apps_discovery_c {
 public:
  // One SQL Server instance holding farm databases.
  struct sharepoint_db_inst_s {
    sharepoint_db_inst_s(const std::string& instance, const std::string& first_db);
    ~sharepoint_db_inst_s();
    // The server, and the instance name ("" for the default instance).
    std::string get_server_name() const;
    std::string get_instance_name() const;

    std::string name;
    std::vector<std::string> db_names;
    std::unique_ptr<sql_db_manager_c> manager;
  };

  moss_discovery_c();
  ~moss_discovery_c() override;

  bool fetch_db_info(const char* user_name, const char* password, const char* database_name, const char* ip,
                     int32_t product, bool it_is_ar, bool reg_synchro, utl_stream_c& out_text) override;
  bool fetch_db_topology(const char* user_name, const char* password, const char* database_name, const char* ip,
                         int32_t product, bool it_is_ar, bool reg_synchro, utl_stream_c& out_text) override;

  // ---- queries of a SharePoint tree, given its root (false for none) ----
  // The root's "server_role" holds role (both lower-cased, as a substring).
  static bool has_server_role(const xml_item_c* root, const char* role);
  // has_server_role "db_role"; then the "db_inst_list" parts appended to out.
  static bool get_db_instance_list(const xml_item_c* root, std::vector<std::string>* out);
  static bool is_single_server(const xml_item_c* root);
  static bool is_all_in_one_farm(const xml_item_c* root);
  static bool is_config_db_available(const xml_item_c* root);
  // The tree's databases grouped by instance, as a SQL Server tree; out is
  // untouched on false.
  static bool build_sql_instance_tree(const xml_item_c* root, xml_tree_c& out);

  // The role classes of service flags, "wfe_role", "db_role", "sps_role" in
  // that order, joined by "|".
  static std::string _roles_from_services(uint32_t flags);
  // The role text of an install type (0 to 3) for the flags.
  static std::string _roles_of_install_type(int32_t install_type, uint32_t flags);

  // Longest browse-node text written into the tree, in bytes.
  static constexpr size_t max_text_bytes = 1024;

  // ---- the steps, for the tests ----
  bool _create_sharepoint_db_tree(utl_stream_c& out_text);
  bool _save_db_tree_to_xml(utl_stream_c& out_text);
  bool _check_sharepoint_config();
  bool _check_db_connection(const std::string& instance, const std::string& database, bool try_connect,
                            std::string& error_text);
  bool _check_sharepoint_config_db();
  bool _init_browse_manager();
  bool _check_sharepoint_dll();
  bool _check_sharepoint_server_role();
  std::string _get_server_role_str(const std::string& server, uint32_t flags);
  db_conf_c* tree() const { return _db_tree.get(); }
  const std::vector<std::unique_ptr<sharepoint_db_inst_s>>& db_insts() const { return _db_insts; }

 private:
  db_obj_c* _root() const;
  bool _change_state_value() const;
  db_obj_c* _create_error_node(const std::string& text);
  db_obj_c* _add_node(db_obj_c* parent, const char* type, const std::string& name, bool checked, bool change_state,
                      bool visible);

  // topology
  bool _init_topology_db_tree();
  bool _browse_farm_topology();
  bool _add_sharepoint_service_nodes(db_obj_c* server_node, uint32_t flags);

  // instances and database nodes
  bool _browse_sharepoint_farm(sps_browse_node_c& node);
  bool _browse_sharepoint_db(const sps_browse_node_c& farm_root);
  bool _browse_farm_db_inst(const sps_browse_node_c& node, size_t depth);
  bool _add_db_inst(const sps_browse_node_c& node);
  sharepoint_db_inst_s* _find_db_inst(const std::string& instance);
  bool _get_server_db_insts(const std::string& server, bool all, std::vector<sharepoint_db_inst_s*>& out);
  bool _get_farm_db_names(const std::string& server, const std::string& instance_name,
                          std::vector<std::string>& out);
  bool _check_sharepoint_local_dbs();
  bool _compose_db_detail(sql_db_manager_c& manager, db_obj_c* parent, const std::string& database,
                          bool change_flag, bool with_instance);
  void _add_system_dbs(sql_db_manager_c& manager, db_obj_c* parent);
  int _add_other_dbs(sql_db_manager_c& manager, db_obj_c* parent, const std::vector<std::string>& farm_names);
  bool _add_sharepoint_sql_other_dbs();

  // the farm tree
  bool _fetch_children_node_info(db_obj_c* parent, const sps_browse_node_c& node, size_t depth);
  db_obj_c* _dir_node(const char* type, const std::string& name, const std::string& directory);
  db_obj_c* _get_iis_root_node();
  db_obj_c* _get_office_web_services_node();
  bool _get_extension_dir_nodes(std::vector<db_obj_c*>& nodes);
  db_obj_c* _get_web_part_resources_node();
  db_obj_c* _get_sharepoint_data_node();
  db_obj_c* _create_new_sql_node();
  void _restrict_single_server_tree();

 public:
  static bool get_website_id_by_name(std::string& out);

 private:
  int32_t _server_count = 0;
  int32_t _product = 4;
  bool _it_is_ar = false;
  std::unique_ptr<sps_browse_manager_c> _browse_manager;
  sps_config_c _sps_config;
  sps_farm_config_s _farm_config;
  std::string _host_name;
  std::vector<std::unique_ptr<sharepoint_db_inst_s>> _db_insts;
  std::unique_ptr<db_conf_c> _db_tree;
};
