// Automatic configuration of a replica's application. The management side
// compares the master's and the replica's host HA information into a
// relation document (compare_db_configs), whose root carries the flags
// "is_autoconfig_needed", "is_autoconfig_possible" and "application"; the
// replica's engine carries the document out (autoconfig_replica, command
// "AutoconfigReplicaDb").
//
//   std::vector<message_c> findings;
//   utl_stream_c tree;
//   auto_configuration_c::compare_db_configs(&conf, master_info, replica_info, tree, findings);
//   ... on the replica:
//   utl_stream_c message;
//   bool ok = auto_configuration_c::autoconfig_replica(tree.c_str(), message);
//
// One configurator serves one call; none keeps a lock.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "utl/message.h"
#include "utl/stream.h"

class db_service_mng_c;
class exch_migration_data_c;
class ex2k_ha_migration_c;
class ha_info_c;
class scenario_conf_c;
class xml_item_c;
class xml_tree_c;

struct sps_farm_config_s;
struct sps_services_record_s;

// The SharePoint farm operations a replica's configuration runs, one per
// step. SharePoint's farm tools are not on this host: the program has none,
// and every step then fails.
class sps_replica_config_i {
 public:
  virtual ~sps_replica_config_i() = default;
  // This host's SharePoint: false when it is not installed. version: 1 for
  // 2007, 2 for 2010, else another.
  virtual bool initialize(int32_t* version, std::string* host) = 0;
  virtual bool disconnect_farm() = 0;
  virtual bool configure_standalone(int32_t version, const sps_farm_config_s& farm) = 0;
  virtual bool remove_central_admin_site(int32_t version) = 0;
  virtual bool connect_to_farm(const sps_farm_config_s& farm, bool check_install) = 0;
  virtual bool install_com_plus(const std::string& user, const std::string& password) = 0;
  virtual bool install_services() = 0;
  virtual bool secure_resources() = 0;
  virtual bool install_features() = 0;
  virtual bool create_central_admin(const sps_farm_config_s& farm) = 0;
  virtual bool configure_service(const sps_services_record_s& services) = 0;
  virtual bool add_replica_url(const std::string& farm_server, const std::string& host) = 0;
  virtual bool rename_server(const std::string& host, const sps_farm_config_s& farm) = 0;
  virtual bool sync_iis(const sps_farm_config_s& farm, const std::string& host, const std::string& user,
                        const std::string& password) = 0;
  virtual bool install_helpcollections() = 0;
  virtual bool provision_service() = 0;
  virtual bool install_appcontent() = 0;
  // The last step: the server's services stopped and set to start by hand,
  // the server out of the farm's database, the farm and server ids written.
  virtual bool complete_config(const sps_farm_config_s& farm, bool single_server) = 0;
};

// What the configurators reach beyond this host's defaults (not owned).
struct auto_configuration_env_s {
  // The Exchange migration's service manager; none: a fresh one of this host.
  db_service_mng_c* services = nullptr;
  // SharePoint's farm operations; none: this host has none.
  sps_replica_config_i* sharepoint = nullptr;
  // Told each SharePoint configuration step before it runs; none: not told.
  void (*sharepoint_step)(int32_t step) = nullptr;
};

class auto_configuration_c {
 public:
  // The scenario's "Application" values the configurators serve; 13 is none.
  enum : int32_t { app_exchange = 1, app_iis = 5, app_sharepoint = 8, app_vcenter = 9, app_none = 13 };
  // A relation document's text is read up to this size.
  static constexpr size_t max_tree_bytes = 64u << 20;

  auto_configuration_c() = default;
  virtual ~auto_configuration_c() = default;
  auto_configuration_c(const auto_configuration_c&) = delete;
  auto_configuration_c& operator=(const auto_configuration_c&) = delete;

  // needed, possible: in and out.
  virtual bool _compare_db_configs(scenario_conf_c* scenario, ha_info_c& master, ha_info_c& replica,
                                   utl_stream_c& out, std::vector<message_c>& messages, bool& needed,
                                   bool& possible) = 0;
  // Failure texts are appended to message.
  virtual bool _autoconfig_replica(const utl_stream_c& tree, utl_stream_c& message) = 0;
  virtual bool is_auto_config_ok() const { return _config_ok; }
  // The first and the second difference text, "" when empty.
  virtual const char* diff_strings() const { return _diff1.length() ? _diff1.c_str() : ""; }
  virtual const char* diff_strings_second() const { return _diff2.length() ? _diff2.c_str() : ""; }

  void set_env(const auto_configuration_env_s& env) { _env = env; }

  // ---- the entries
  static bool autoconfig_replica(const char* tree, utl_stream_c& message, const auto_configuration_env_s& env = {});
  static bool compare_db_configs(scenario_conf_c* scenario, ha_info_c& master, ha_info_c& replica, utl_stream_c& out,
                                 std::vector<message_c>& messages);

  // Owned by the caller; null for an application without a configurator.
  static std::unique_ptr<auto_configuration_c> _create_auto_configurator(int32_t application);
  // The comparison's form: Exchange by the master's version class (0 to 4).
  static std::unique_ptr<auto_configuration_c> _create_auto_configurator(int32_t application, int version_class);
  // A text that is not a document with a root stays as it was.
  static void _append_flags(utl_stream_c& out, int32_t application, bool needed, bool possible);
  // Each out argument unchanged when the tree or its attribute lacks it.
  static void _get_flags(const char* tree, int32_t& application, bool& needed, bool& possible);

  // ---- shared by the configurators
  // "" for a value outside 0 to 12.
  static const char* application_name(int32_t application);
  // -1 for a name not in the list (compared with case).
  static int32_t application_of(const char* name);
  // A text bounded by max_tree_bytes, with or without its declaration, never
  // traced (it may hold credentials).
  static bool _parse_text(const char* text, xml_tree_c& tree);
  // Depth first in document order from the root's first child, never above
  // the root: the first item whose tag is one of the names (without case).
  static xml_item_c* _first_item(xml_item_c* root, std::initializer_list<const char*> names);
  // One "EM00461" per line of text (a piece ending at a line feed, even an
  // empty one, and a rest that is not empty).
  static void report_lines_to_messages(const std::string& text, std::vector<message_c>& messages);

 protected:
  utl_stream_c _diff1;
  utl_stream_c _diff2;
  bool _config_ok = true;
  auto_configuration_env_s _env;
};

// IIS: the master's whole settings text into the replica's IIS.
class auto_configuration_iis_c : public auto_configuration_c {
 public:
  // The settings text is parsed up to this size.
  static constexpr size_t max_settings_bytes = 32u << 20;

  bool _compare_db_configs(scenario_conf_c* scenario, ha_info_c& master, ha_info_c& replica, utl_stream_c& out,
                           std::vector<message_c>& messages, bool& needed, bool& possible) override;
  bool _autoconfig_replica(const utl_stream_c& tree, utl_stream_c& message) override;

  // The metabase and the IIS 7 configuration file as they were before an
  // apply that never finished (the engine stopped in it) are put back; true
  // when there was nothing to put back or both went back.
  static bool restore_interrupted_apply();
};

// SharePoint: whether the replica must join the master's farm and whether
// it can, with the relation map that carries the master's farm record.
class sps_ha_info_c;
class auto_configuration_sps_c : public auto_configuration_c {
 public:
  bool _compare_db_configs(scenario_conf_c* scenario, ha_info_c& master, ha_info_c& replica, utl_stream_c& out,
                           std::vector<message_c>& messages, bool& needed, bool& possible) override;
  bool _autoconfig_replica(const utl_stream_c& tree, utl_stream_c& message) override;
  // "none", "different" or "identical".
  static bool _create_relation_map(const std::string& server_type, const char* status, const sps_ha_info_c& master,
                                   const sps_ha_info_c& replica, utl_stream_c& out);

  // ---- the replica's configuration
  auto_configuration_sps_c();
  ~auto_configuration_sps_c() override;
  static bool _read_configs_from_relation_map(const utl_stream_c& tree, std::string& server_type, std::string& status,
                                              sps_farm_config_s& farm, sps_services_record_s& services);
  bool _prepare_to_config(const utl_stream_c& tree, utl_stream_c& message);
  // An empty server passes; the database defaults to "master".
  static bool _check_sp_db_connection(const std::string& server, const std::string& database, utl_stream_c& message);
  // The instance's service there, enabled, TCP on, started.
  static bool _check_config_db_status(const std::string& db_inst, utl_stream_c& message);
  // The database dropped, or its leftover data files deleted beneath the
  // instance's data path; a name that is no plain file name is refused.
  static bool _delete_sp_db_if_exist(const std::string& server, const std::string& database, utl_stream_c& message);
  // The steps in their order for this deployment and version.
  std::vector<int32_t> _step_list() const;
  bool _execute_config_step(int32_t step, bool& fatal);
  // The farm's services of this host log on with the farm administrator's
  // account; what could not be changed is added to text.
  void update_account(const std::string& user, const std::string& password, std::string& text) const;

  bool connected = false;
  bool single_server = false;
  int32_t version = 0;
  std::string host;
  std::unique_ptr<sps_farm_config_s> farm;
  std::unique_ptr<sps_services_record_s> services;
  std::string farm_user, farm_password;

 private:
  sps_replica_config_i* _sps();
};

// vCenter: the master's database server, licence server, managed address and
// database password into the replica's vCenter configuration.
class auto_configuration_vtc_c : public auto_configuration_c {
 public:
  bool _compare_db_configs(scenario_conf_c* scenario, ha_info_c& master, ha_info_c& replica, utl_stream_c& out,
                           std::vector<message_c>& messages, bool& needed, bool& possible) override;
  bool _autoconfig_replica(const utl_stream_c& tree, utl_stream_c& message) override;
};

// Exchange up to 2007 (version classes 0 to 2).
class auto_configuration_exch_c : public auto_configuration_c {
 public:
  // Names of planned records and of the document's target records.
  static constexpr size_t max_object_name = 64;
  // New 2010 names keep this many characters before "_" and the scenario id.
  static constexpr size_t new_name_prefix = 40;

  bool _compare_db_configs(scenario_conf_c* scenario, ha_info_c& master, ha_info_c& replica, utl_stream_c& out,
                           std::vector<message_c>& messages, bool& needed, bool& possible) override;
  bool _autoconfig_replica(const utl_stream_c& tree, utl_stream_c& message) override;
  virtual bool _make_autoconfig_relations(scenario_conf_c* scenario, exch_migration_data_c& plan, utl_stream_c& out,
                                          std::vector<message_c>& messages, bool& needed, bool& possible);
  // One half of the plan from one host's HA information.
  static bool _init_db_for_1(ha_info_c& info, ex2k_ha_migration_c& half);

 protected:
  bool _fill_halves(scenario_conf_c* scenario, ha_info_c& master, ha_info_c& replica, exch_migration_data_c& plan);
  // The shared tail of the relations: path checks, planning, the document.
  bool _plan_and_write(scenario_conf_c* scenario, exch_migration_data_c& plan, bool new_form, utl_stream_c& out,
                       std::vector<message_c>& messages, bool& possible);
  virtual void _pair(exch_migration_data_c& plan);
  virtual std::string _new_name(scenario_conf_c* scenario, const exch_migration_data_c& plan,
                                const std::string& name);
};

// Exchange 2010 and later (version classes 3 and 4).
class auto_configuration_exch14_c : public auto_configuration_exch_c {
 public:
  bool _compare_db_configs(scenario_conf_c* scenario, ha_info_c& master, ha_info_c& replica, utl_stream_c& out,
                           std::vector<message_c>& messages, bool& needed, bool& possible) override;
  bool _make_autoconfig_relations(scenario_conf_c* scenario, exch_migration_data_c& plan, utl_stream_c& out,
                                  std::vector<message_c>& messages, bool& needed, bool& possible) override;

 protected:
  void _pair(exch_migration_data_c& plan) override;
  std::string _new_name(scenario_conf_c* scenario, const exch_migration_data_c& plan,
                        const std::string& name) override;
};
