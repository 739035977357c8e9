// What this host's SharePoint installation tells: its version and server type
// from the registry ("SOFTWARE\Microsoft\Shared Tools\Web Server Extensions\"
// "12.0" or "14.0"), the farm's configuration database from the "ConfigDB"
// DSN, and the farm itself through the farm link component (the browse
// manager: servers, their services and install types, the browse nodes).
//
//   sps_config_c config;
//   sps_farm_config_s farm;
//   if (config.initialize(farm) && config.is_farm_configured(farm) && config.query_farm_config(farm)) ...
//   sps_browse_manager_c browse;
//   std::string error;
//   if (browse.init_manager(error)) browse.query_server_role(host, flags);
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utl/exec.h"

namespace spfarm {
class link_i;
}

// A string value of a key below HKEY_LOCAL_MACHINE; false when missing, of
// another type, or over sps_config_c::max_value_bytes.
bool sps_registry_text(const std::string& key, const char* name, std::string& out);

// 0 none, 1 SharePoint 12 ("12.0" keys), 2 SharePoint 14 ("14.0" keys).
int32_t get_sharepoint_version();
// "12.0" for version 1, "14.0" otherwise.
const char* sharepoint_version_key(int32_t version);
// The names of the services the flags carry, in table order, joined by "|"
// (0x10 and 0x20 give one name; 0x200 none). Always true.
bool get_sps_service_names(uint32_t flags, std::string& out);

class xml_item_c;

// A SharePoint build: "%d.%d.%d.%d".
struct sps_version_s {
  int32_t major = 0, minor = 0, build = 0, revision = 0;
  std::string to_text() const;
  // The numbers the text supplies; the others are left as they are.
  void from_text(const std::string& text);
  // At least 12.0.6219.1000 (SharePoint 2007 with its first service pack).
  bool meets_minimum() const;
};

struct sps_farm_config_s {
  std::string server_type;  // "ServerRole" of the WSS key
  std::string dsn;          // the "ConfigDB" DSN
  std::string server;       // the server the record describes (this host's name when read here)
  std::string db_inst;      // the configuration database's instance: server, or server\instance
  std::string config_db;    // the configuration database
  std::string farm_id;
  std::string admin_db;     // Central Administration's content database; empty: none
  int32_t admin_port = 0;   // Central Administration's TCP port
  int32_t use_kerberos = 0;
  std::string farm_user;    // the farm account (domain\user), from the user
  std::string farm_pwd;
  int32_t sql_auth = 0;     // 1: SQL Server logins, 0: Windows
  std::string db_user;
  std::string db_pwd;
  std::string server_id;    // "ServerId" of this host
  std::string passphrase;   // the farm passphrase (14.0 only), from the user

  // Its element, named name ("configuration" when null), added under parent;
  // null when it cannot be. "db_pwd" is sealed under the deployment's key:
  // the record never carries the password in clear.
  xml_item_c* to_xml(xml_item_c* parent, const char* name) const;
  // False for a null item or a "db_pwd" that does not open; the texts are
  // emptied first. Without "sql_auth": SQL Server logins; without "use_ntlm":
  // NTLM; "db_user" and "db_pwd" read only for SQL Server logins.
  bool from_xml(const xml_item_c* item);
  // Empties the eleven texts of the element; the numbers stay.
  void clear();
};

// A secret sealed under the deployment's key (base64), and opened again;
// an empty text stays empty.
bool sps_seal_secret(const std::string& clear, std::string& out);
bool sps_unseal_secret(const char* sealed, std::string& out);

class exec_c;
class utl_stream_c;
class sps_browse_manager_c;
class sps_browse_node_c;
class ptr_string_list_c;
class xml_node_c;

// The Office search service's settings (role 0 index, 1 query, 2 both;
// perf_level 1 reduced, 3 partly reduced, 5 maximum).
struct sps_query_component_s {
  std::string name, app_name, app_display_name;
  std::string index_location = {};
};
struct sps_osearch_config_s {
  int32_t role = 0;
  int32_t perf_level = 0;
  std::string index_location;  // the index folder; for the query role the propagation location
  std::string contact_mail;
  std::string service_user;
  std::string service_pwd;
  std::vector<sps_query_component_s> query_components;
  std::vector<std::string> ssps;

  // The "osearch" element under parent (role and level by name, omitted for
  // other values; the password sealed); null when it cannot be added.
  xml_item_c* to_xml(xml_item_c* parent) const;
  // Clears first (role, level and SSP names stay); names of roles and levels
  // without case, others leave the field; SSP names read until the first
  // child that is not "SSP", each once. False for a null item or a password
  // that does not open.
  bool from_xml(const xml_item_c* item);
  void clear();
  // The account given, unless both the user and the password are set already.
  void fill_service_account(const std::string& user, const std::string& password);
};
// The SharePoint Services search's settings.
struct sps_spsearch_config_s {
  std::string db_server, search_db, service_user, service_pwd, cnt_db_user, cnt_db_pwd;

  // The "spsearch" element (passwords sealed), and back: cleared, then each
  // attribute present.
  xml_item_c* to_xml(xml_item_c* parent) const;
  bool from_xml(const xml_item_c* item);
  void clear();
  // The account given for the service, then for the content access, each
  // where its user or its password is missing.
  void fill_accounts(const std::string& user, const std::string& password);
  // The search database's name made unique: "_" and a fresh number appended.
  void make_unique_search_db();
};
// Which services run on the server (role_mark bits, sps_config_c's
// service_* constants) with the two searches' settings. Its XML form is the
// element "service" with the attribute "role_mark" and the children
// "osearch" and "spsearch"; passwords are kept sealed under the deployment's
// key, never in clear.
struct sps_services_config_s {
  int32_t role_mark = 0;
  sps_osearch_config_s osearch;
  sps_spsearch_config_s spsearch;

  // Longest text of the XML form and most list entries read back.
  static constexpr size_t max_text = 4096;
  static constexpr size_t max_entries = 1024;
  // The "service" element; false when a password cannot be sealed.
  bool to_xml(std::string& out) const;
  // From a "service" element's text; false (the record left empty) for any
  // other, for a text over its bounds or a password that does not open.
  bool from_xml(const std::string& text);
  // The element form that travels in larger documents: named name ("service"
  // when null) with "role_mark", an "osearch" child for 0x10 or 0x20 and a
  // "spsearch" child for 0x8.
  xml_item_c* to_xml(xml_item_c* parent, const char* name) const;
  bool from_xml(const xml_item_c* item);
};

// The configuration database's DSN with the host of its "Data Source" part
// (wherever it stands) replaced by new_host, its instance and every other
// byte kept; old_host the host it named. False without a "Data Source"
// part; changed false when the host is the same without regard to case.
bool sps_dsn_with_host(const std::string& dsn, const std::string& new_host, std::string& out, std::string& old_host,
                       bool& changed);
// A name or id that may become a tool's argument: not empty, no control
// character, no quote, no leading '-'.
bool sps_safe_tool_arg(const std::string& s);
// The SSPs of an enumssp answer (joined output lines) whose index server is
// server (without regard to case), appended; false when the answer is not
// XML. No "<SSPS>...</SSPS>" or another root: true with nothing added.
bool sps_parse_ssp_list(const std::string& text, const std::string& server, std::vector<std::string>& out);

class sps_config_c {
 public:
  // Longest DSN and value read from the registry, in bytes.
  static constexpr size_t max_value_bytes = 2048;
  // How long one tool run may take, in seconds.
  static constexpr int tool_wait_seconds = 1800;
  static constexpr uint32_t tool_pipe_bytes = 65536;

  // Version, host name, role and both tool paths; false, traced, without
  // SharePoint, with another role, or when either tool is missing.
  bool initialize();
  // Version, host name and server type ("SINGLESERVER", "APPLICATION" or
  // "WFE" in any case) into config; false, traced, without SharePoint, with
  // another type, or without its command-line utility.
  bool initialize(sps_farm_config_s& config);
  // The version's "ConfigDB" key holds a non-empty DSN.
  bool is_farm_configured();
  // The same, the DSN kept in config.
  bool is_farm_configured(sps_farm_config_s& config);
  // The record from the DSN and the version's keys: instance and database
  // ("Data Source"/"Server", "Initial Catalog"/"Database"), the logins, the
  // farm and server ids, Central Administration's port; this host as the
  // server. False when the DSN names no instance or no database.
  bool query_farm_config(sps_farm_config_s& config);
  int32_t version() const { return _version; }
  const std::string& host_name() const { return _host; }
  const std::string& server_role() const { return _server_role; }
  const std::string& stsadm_path() const { return _stsadm_path; }
  const std::string& psconfig_path() const { return _psconfig_path; }

  bool is_single_server() const { return is_single_server(_server_role.c_str()); }
  bool is_wfe() const { return is_wfe(_server_role.c_str()); }
  static bool is_single_server(const char* role);
  static bool is_wfe(const char* role);
  static utl_stream_c* get_server_role_display_name(const char* role);
  // True with premium set when "OfficeServerPremium" is "1"; true with it
  // cleared for any value but "0" and "1"; false (premium untouched) for "0"
  // or no value.
  bool query_office_server_premium(bool& premium);
  // "BuildVersion" of the version's Office Server key (32-bit view): four
  // numbers or false, no other source; without the value the product version
  // of the administration service's program.
  bool get_office_server_build_version(sps_version_s& version);
  // The help search's database server and database from the first search
  // application with a gathering manager, its accounts
  // ("NT AUTHORITY\\LocalService" when none); passwords are not read. Always true.
  bool _query_spsearch_from_registry(sps_spsearch_config_s& config);
  // The farm configuration data of a server ("SPFarmConfigData", names
  // without case): its Office search (section 0) or help search (1) element,
  // null when the root or the section is another.
  static const xml_item_c* _find_item_from_config_data(const xml_item_c* root, int section);
  // The section's attributes into the record (absent ones leave their field);
  // false without the section.
  static bool _query_osearch_from_config_data(const xml_item_c* root, sps_osearch_config_s& config);
  static bool _query_spsearch_from_config_data(const xml_item_c* root, sps_spsearch_config_s& config);
  // This host's services record through a ready browse manager: its roles,
  // then the search sections its roles name from the farm's configuration data.
  bool query_farm_service(sps_browse_manager_c* browse, sps_services_config_s& services);
  // This host's roles in the farm through a browse manager of its own.
  bool query_server_role(uint32_t* mask);
  // The record's user the application's account, then its service restarted.
  bool update_sps_com_plus_startup_account(const sps_farm_config_s& farm);
  // The farm's sites' alternate access mappings for the replica host.
  static bool add_replica_url(const std::string& server, const std::string& replica);

  // One tool run: started from its argument vector with both outputs
  // captured, waited for at most wait_seconds; success only on exit code 0
  // without termination. A run past its time is stopped with its process
  // group. On failure the reason goes to the trace and into err.
  bool _execute_and_wait(exec_c& run, exec_c::quoted_args_c& args, int wait_seconds, utl_stream_c* err);
  // The failed run's output (standard output before standard error), or
  // "EG00346"'s text, into the trace and err. Lines naming a password or
  // passphrase value given to the tool are left out.
  void print_error_info(exec_c& run, utl_stream_c* err);
  // The lines (emptied) joined by "\n", without empty lines and lines that
  // hold one of the secrets.
  static std::string output_text(ptr_list_ct<utl_stream_c>& lines, const std::vector<std::string>& secrets);

  // Farm membership through psconfig (stsadm for the writer).
  bool disconnect_farm();
  bool connect_to_farm(const sps_farm_config_s& farm);
  bool _connect_to_farm(const sps_farm_config_s& farm);
  bool _connect_to_farm_noinstallcheck(const sps_farm_config_s& farm);
  bool create_new_farm(const sps_farm_config_s& farm) { return _create_new_farm(farm); }
  bool _create_new_farm(const sps_farm_config_s& farm);
  // 12.0: create then connect; 14.0: create.
  bool configure_standalone(const sps_farm_config_s& farm);
  bool _configure_standalone(const sps_farm_config_s& farm);
  bool _configure_standalone_2(const sps_farm_config_s& farm);
  bool create_central_admin() { return _create_central_admin(); }
  bool create_central_admin(const sps_farm_config_s& farm) { return _create_central_admin(farm); }
  bool _create_central_admin();
  bool _create_central_admin(const sps_farm_config_s& farm);
  bool install_services() { return _install_services(); }
  bool _install_services();
  bool secure_resources() { return _secure_resources(); }
  bool _secure_resources();
  bool install_features() { return _install_features(); }
  bool _install_features();
  bool _provision_service();
  bool install_appcontent();
  bool install_helpcollections();
  bool register_wss_writer();
  // "SharePoint Central Administration v3" (version 1) or "v4" out of IIS;
  // true also when there is none.
  static bool remove_central_admin_site(int32_t version);
  // The same site through the system's own tools (cscript or appcmd).
  bool _remove_central_admin_site();

  // Stops the timer service when it runs, resets the cache, starts the
  // service again; a stopped service stays stopped.
  bool remove_sps_config_cache();
  // Empties the newest folder under "<Common AppData>/Microsoft/SharePoint/
  // Config" of its regular files but "Cache.ini", which then holds "1".
  bool _remove_sps_config_cache();

  // Server identity and the master's settings.
  bool rename_server(const std::string& old_name, const std::string& new_name);
  bool _rename_server_by_tool(const std::string& old_name, const std::string& new_name);
  // The Central Administration URL with the old name replaced; always true.
  bool _update_server_name(const std::string& old_name, const std::string& new_name);
  // The first browse node of kind 402 below start, depth first.
  bool _find_browse_node_name(sps_browse_manager_c& browser, const sps_browse_node_c& start, std::string& name);
  bool delete_alternate_domain(const std::string& url, const std::string& incoming_url);
  // Empty: this host.
  bool remove_server_from_DB(const std::string& server);
  bool re_associate_webapp_contentDB();
  bool verify_local_server_id(const std::string& server = {});
  bool set_server_id(const std::string& id);
  bool query_farm_id(std::string& id);
  bool set_farm_id(const std::string& id);
  bool set_cfgdb_dsn_host_reg(const std::string& new_host);
  bool get_cfgdb_dsn_hostname_reg(std::string& host);
  // The master's SharePoint and Office Server keys saved on the master,
  // copied over its share and restored here; the hive files go on every path.
  bool copy_registry_from_server(const std::string& server, const std::string& user, const std::string& password);
  bool sync_iis(const std::string& source, const std::string& target, const std::string& user,
                const std::string& password);
  bool _connect_ipc_share(const std::string& server, const std::string& user, const std::string& password);
  bool _set_backup_restore_privileges(bool enable);
  // Folder of the hive files below a host root.
  static constexpr const char* hive_folder = "sps_hives";
  // Largest hive file copied from the master.
  static constexpr size_t max_hive_bytes = 64u << 20;

  // Services and search for the server's role.
  static constexpr int32_t service_web = 0x2;
  static constexpr int32_t service_spsearch = 0x8;
  static constexpr int32_t service_osearch_index = 0x10;
  static constexpr int32_t service_osearch_query = 0x20;
  static constexpr int32_t service_excel = 0x40;
  static constexpr int32_t service_doc_loadbalancer = 0x80;
  static constexpr int32_t service_doc_launcher = 0x100;
  // The farm contact's address when the registry holds none that looks like one.
  static constexpr const char* osearch_contact_placeholder = "sharepoint-search@localhost.invalid";
  bool configure_service(const sps_services_config_s& config, ptr_string_list_c& messages);
  bool _configure_spwebservice(bool start, utl_stream_c& err);
  bool _configure_osearch(bool start, const sps_osearch_config_s& config, utl_stream_c& err);
  bool _configure_spsearch(bool start, const sps_spsearch_config_s& config, utl_stream_c& err);
  bool _configure_excel_calc(bool start, utl_stream_c& err);
  bool _configure_doc_launcher(bool start, utl_stream_c& err);
  bool _configure_doc_loadbalancer(bool start, utl_stream_c& err);
  bool update_SPWebServices(utl_stream_c& err);
  bool query_osearch_config(sps_osearch_config_s& config);
  // The SSPs whose index server is server.
  bool change_ssp_index_server(const std::string& server, std::vector<std::string>& ssps);
  bool _change_ssp_index_server(const std::string& title, const std::string& index_server, utl_stream_c& err);

  // The restart of the farm link's service after a disconnect.
  static constexpr const char* farm_link_service = "qvkeldranetdxspscomapp";

 private:
  // One psconfig or stsadm run; secrets: the arguments are not traced.
  bool _run_tool(const std::string& program, const std::vector<const char*>& args, bool secrets);
  // One stsadm run whose failure is reported into err (may be null).
  bool _run_stsadm(const std::vector<const char*>& args, bool secrets, utl_stream_c* err);
  bool _locate_utilities();

  int32_t _version = 0;
  std::string _host;
  std::string _server_role;
  std::string _stsadm_path;
  std::string _psconfig_path;
  // Values given to the running tool that never reach the trace or err.
  std::vector<std::string> _secrets;
};

// The Windows system directory in the standard directory form, appended.
bool get_system_dir_path(utl_stream_c& out);

// One node of the farm tree as the farm link library hands it out (texts in
// UTF-8). parent is not owned and is read only while the path is computed.
class sps_browse_node_c {
 public:
  explicit sps_browse_node_c(const sps_browse_node_c* parent_node = nullptr) : parent(parent_node) {}
  const sps_browse_node_c* parent = nullptr;
  std::string path;  // the keys from the top node joined by "\"
  int32_t type = 0;
  std::string name, info, key;
  std::string location;  // a folder: a search node's index files, a web application's
  std::string server;    // the node's host; a database node's host "\" instance
  int32_t site_id = 0;   // a web application's IIS site

  const char* get_name_utf8() const { return name.c_str(); }
  const char* get_info_utf8() const { return info.c_str(); }
  const char* get_location_utf8() const { return location.c_str(); }
  const char* get_server_utf8() const { return server.c_str(); }
  void free_strings();
  // The parent's path (when it has one), "\" and the key; nothing without a key.
  void compute_path();
  static bool is_database_type(int32_t type);
  bool is_database_node() const { return is_database_type(type); }
  // The server text (its part before the first '\' for a database node) is
  // the same server as name; false when either is empty.
  bool is_on_server(const std::string& name) const;
};
using sps_browse_list_t = std::vector<std::unique_ptr<sps_browse_node_c>>;

struct sps_farm_db_info_s {
  // Releases a browse node's texts.
  static void free_strings(sps_browse_node_c& node) { node.free_strings(); }
};

class FarmlinkLoader;
class ISPSCOMWrapper;
struct sps_farm_walk_s;

// The COM+ application installed on a replica with an account the user gave
// (auto-configuration), without the browse lock.
class sps_com_plus_installer_c {
 public:
  static bool perform_install(const std::string& user, const std::string& password);
  static bool install_sps_com_plus_application(std::string& error);
  static bool _register_com_plus_as_service(const std::string& user, const std::string& password);
  static bool _update_sps_com_plus_startup_account(const std::string& user, const std::string& password);
};

// The engine's handle on the farm: one farm interface of the farm link
// library for the installed SharePoint version. Made, readied with
// init_manager, used on one thread, dropped. While the process keeps a whole
// walk of the farm made at start (see start_prebrowse_sps_farm_data_thread),
// init_manager readies a manager without connecting: the farm's version,
// server entries, install types and tree are answered from the walk, and the
// link is readied at the first request the walk cannot answer.
class sps_browse_manager_c {
 public:
  sps_browse_manager_c();
  ~sps_browse_manager_c();
  sps_browse_manager_c(const sps_browse_manager_c&) = delete;
  sps_browse_manager_c& operator=(const sps_browse_manager_c&) = delete;

  // ---- getting ready and the COM+ application (process-wide, under one
  // re-entrant lock) ----
  // The farm change check; then, unless ready already, InitSPSCOMPlus with
  // one install or repair of the application in between; error gets the
  // "[SPSERR...]" text of a failure.
  bool init_manager(std::string& error);
  bool init_com_plus(bool init);
  static bool install_sps_com_plus_application(std::string& error);
  // Stops the pre-browse thread and shuts the application down; uninstall
  // also deletes its service and uninstalls it.
  static bool shutdown_sps_com_plus_application(bool uninstall);
  static bool update_sps_com_plus_startup_account(const std::string& user, const std::string& password);
  static bool _is_farm_data_changed(std::string& farm_id);
  bool _register_com_plus_as_service();
  bool _update_sps_com_plus_startup_account();
  // The one walk of the farm at engine start, on "SharePoint_PreBrowse_Thread".
  // A start while one runs stops and joins it first; the stop asks the
  // thread to end after its current farm call and joins it once no lock is
  // held. A walk that ends whole, unstopped, is kept for the farm id it read
  // (replacing the one kept before); a changed farm id, a shut-down of the
  // application and a change made to the farm drop it. Always true.
  static bool start_prebrowse_sps_farm_data_thread();
  static bool stop_prebrowse_sps_farm_data_thread();
  // Whether the running walk ended within timeout_ms (true without one).
  static bool wait_prebrowse(uint32_t timeout_ms);
  // A stop of the walk was asked and it has not been joined yet.
  static bool prebrowse_stop_requested();
  // Nodes the last completed pre-browse collected; -1 before one completed.
  static int64_t last_prebrowse_node_count();
  // A walk of the farm is kept (of any farm id).
  static bool has_kept_farm_walk();
  // This manager answers from a kept walk.
  bool answers_from_walk() const { return _walk != nullptr; }
  // Joins the walk and forgets what the process cached: for a process that
  // runs independent jobs one after another (a test program), between two.
  static void forget_process_state();
  // The farm id cached at start or at the last change seen.
  static std::string cached_farm_id();
  // The walk's body on the thread's own manager.
  void _prebrowse_sps_farm_data_thread_func();
  bool _prebrowse_farm_config();
  bool _prebrowse_farm_data();
  bool _prebrowse_farm_nodes(const sps_browse_node_c* node, sps_browse_list_t& list, uint32_t depth = 0);

  // ---- the farm ----
  bool is_farm_joined();
  bool get_farm_version(uint32_t version[4]);
  bool get_farm_admin(std::string& account, std::string& password);
  bool add_replica_url(const std::string& server, const std::string& replica);
  bool stop_single_query_role(const std::string& server);
  bool stop_spsearch_role(const std::string& server);
  bool browse_farm(sps_browse_node_c& node);
  // The node's children in the library's order, appended; the list owns them.
  bool browse_children(const sps_browse_node_c& node, sps_browse_list_t& children);
  // The masks of every entry naming the server, ORed.
  bool query_server_role(const std::string& server, uint32_t& flags);
  // Servers counted and listed once each (the same server by is_same_server).
  bool query_farm_server_count(uint32_t& count);
  bool query_farm_servers(std::vector<std::string>& servers);
  bool query_farm_config_data(const std::string& server, std::string& data);
  bool query_farm_server_install_type(const std::string& server, int32_t& type);
  bool change_servername_from_db(const std::string& old_name, const std::string& new_name);
  bool remove_server_from_db(const std::string& server);
  bool re_associate_webapp_contentDB();
  bool query_farm_server_id(const std::string& server, std::string& id);
  bool provision_service_instance(const std::string& server, const std::string& type_name);
  bool provision_securitytoken_instance(const std::string& server);
  // False when either is empty; a dotted IPv4 address becomes its host name
  // first; then the whole names up to their first '.' compared without case.
  static bool is_same_server(const std::string& a, const std::string& b);
  // The display names of the mask's roles joined by "|" (0x10 and 0x20 once;
  // 0x200 none). Always true.
  static bool get_server_role_names(uint32_t mask, std::string& out);
  static bool get_canonical_host_name(const std::string& name, std::string& out);
  // Most server entries of the farm read; a farm listing more is refused.
  static constexpr uint32_t max_farm_entries = 100000;

 private:
  bool _checks(bool initialised);
  bool _farm_entry(uint32_t index, std::string& name, uint32_t& roles);
  // Every server entry (name, roles) the library hands out, or the walk's;
  // false when the count cannot be read.
  bool _farm_entries(std::vector<std::pair<std::string, uint32_t>>& out, bool trace);
  bool _get_browse_node(const std::string& parent_path, uint32_t index, sps_browse_node_c& node);
  // InitSPSCOMPlus with one install or repair in between, the account and the
  // service; under the browse lock.
  bool _init_link(std::string& error);
  // Before a request that changes the farm: the kept walk no longer holds.
  void _forget_walk();
  // The walk's version, entries and install types into _recording; false
  // (nothing kept then) when one cannot be read.
  bool _record_farm(const std::string& host);

  ISPSCOMWrapper* _wrapper = nullptr;
  bool _com_plus_initialised = false;
  std::unique_ptr<FarmlinkLoader> _loader;
  std::shared_ptr<const sps_farm_walk_s> _walk;
  // Readying the link for a manager that answered from the walk was tried.
  bool _link_tried = false;
  // What the pre-browse thread's own manager collects.
  std::unique_ptr<sps_farm_walk_s> _recording;
};
