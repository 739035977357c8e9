// The application service manager: which Windows services make up each
// protected application on this host, in start order, which of them start
// with the application, the required ones a list lacks, and the user's
// monitored services switched, started and stopped around a switch-over.
// Made on the stack for one operation and dropped; one object, one thread.
//
// A service list is a ptr_string_list_c of (service name, value): a start
// type (2, 3, 4, 5), a mark (254 listed, 255 required) or no_value; the
// value rides in the element's data pointer (value_of / as_data). Services
// start from the first entry to the last and stop from the last to the first.
//
//   db_service_mng_c m;
//   ptr_string_list_c services;
//   utl_stream_c err;
//   if (!m._fill_autorun_service_list("HOST\\INST", db_service_mng_c::app_sql, &tree, services, err)) ...;
//   m.verify_service_list("HOST\\INST", db_service_mng_c::app_sql, &tree, services);
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "application_db/autorun_services.h"
#include "network_services/service_mng.h"
#include "utl/stream.h"

class db_conf_c;
class ex2000_mng;
class ex2k_ad_info_c;
class ex2k_ha_migration_c;
class ex2k_migration_mdb_info_c;
class ex2k_migration_sg_info_c;
class ex2k7_stub_i;
// The Exchange helper program itself (application_services/ex2k7_stub.h).
ex2k7_stub_i& ex2k7_program_helper();
class exchange_support_i;
class hyperv_switchover_i;
class iis_info_c;
class iis_site_info_c;
class moss_farm_info_manager_c;
class ms_cluster_c;
class notifier_i;
class ptr_string_list_c;
class scenario_conf_c;
class sps_config_restore_i;
class string_list_c;
class xml_item_c;
class xml_tree_c;
struct service_entry_s;
template <class T>
class ptr_list_ct;

class db_service_mng_c : public service_mng_c, public db_service_steps_i {
 public:
  // Values of a service list's entries.
  static constexpr uint64_t svc_auto = 2;
  static constexpr uint64_t svc_manual = 3;
  static constexpr uint64_t svc_disabled = 4;
  static constexpr uint64_t svc_unknown = 5;
  static constexpr uint64_t svc_listed = 254;
  static constexpr uint64_t svc_required = 255;
  static constexpr uint64_t no_value = ~uint64_t(0);
  static uint64_t value_of(const void* data) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data)); }
  static const void* as_data(uint64_t value) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(value)); }

  // The scenario's "Application" values.
  enum app_type_e : int32_t {
    app_file_server = 0,
    app_exchange = 1,
    app_oracle = 2,
    app_db2 = 3,
    app_sql = 4,
    app_iis = 5,
    app_control_service = 6,
    app_hyperv = 7,
    app_sharepoint = 8,
    app_vcenter = 9,
    app_crm = 10,
    app_full_system = 11,
    app_custom = 12,
  };
  // "SQL" for 4 and so on; empty outside the enumeration.
  static const char* app_type_name(int32_t type);

  // exchange: the Exchange layer that tells the information store's version
  // (none: the version is unreadable, class 5). notifier: where the
  // monitored-service operations notify (none: the process's notifier).
  explicit db_service_mng_c(exchange_support_i* exchange = nullptr, notifier_i* notifier = nullptr);
  ~db_service_mng_c() override;
  // The cluster facade of a failover-cluster node (none: not a cluster node).
  void set_cluster(ms_cluster_c* cluster) { _cluster = cluster; }
  // The engine's copy of the SharePoint farm (none: no sites list to check).
  void set_farm_info(moss_farm_info_manager_c* farm) { _farm = farm; }
  // What registers and starts a replicated virtual machine here (none: no
  // Hyper-V host, the machine's step fails).
  void set_hyperv_switchover(hyperv_switchover_i* hyperv) { _hyperv = hyperv; }
  // The SharePoint configuration's restore (none: nothing restored).
  void set_sps_config_restore(sps_config_restore_i* restore) { _sps_restore = restore; }
  // The Exchange helper program (the program itself unless set; none: it
  // never asks for a DNS switch).
  void set_exchange_helper(ex2k7_stub_i* helper) { _ex2k7 = helper; }
  // The master's A records pointed at this host for an Exchange scenario
  // whose DNS redirection is off, when the records already name the replica
  // (forward) or the master is down and the helper asks for it. False only
  // when that switch failed.
  bool _auto_adjust_DNS(scenario_conf_c& conf);

  // ---- Exchange configuration migration: the migration document's
  // decisions for this server carried out in the directory (2000/2003) or by
  // the Exchange helper (2007 and later), the updated plan written back into
  // the document. False with the reasons in messages; a failure leaves the
  // document as it was given.
  virtual bool config_migration_exchange(xml_tree_c& document, ptr_string_list_c& messages);
  // Exchange 2007 and later: the helper applies the document and its result
  // file becomes the document (2010: the log prefixes adjusted after).
  bool _config_migration_exchange2(xml_tree_c& document, ptr_string_list_c& messages);
  // The domain controller of the migration: the Exchange server's own, else
  // one of the domain ("SF00172" when neither).
  bool _migr_get_dc_name(ex2000_mng& mng, std::string& out, ptr_string_list_c& messages);
  bool _migr_set_mount_flag_dbs(bool mount, ex2k_ha_migration_c& record, const std::string& dc, int32_t state);
  bool _migr_set_mdbpatch_flag_dbs(ex2k_ha_migration_c& record, const std::string& dc, int32_t state);
  bool _migr_switch_siteFolderServer(ex2k_ha_migration_c& record, const std::string& dc);
  bool _migr_switch_OAL(ex2k_ha_migration_c& record, const ex2k_ad_info_c& other, const std::string& dc,
                        std::vector<std::string>& errors);
  // Stores, then storage groups, in state Remove deleted with their files.
  bool _migr_remove_deleted_dbs(ex2000_mng& mng, ex2k_ha_migration_c& record, const std::string& dc,
                                ptr_string_list_c& messages);
  // Groups in Generate that another group replaces: that one made with their stores.
  bool _migr_generated_sg(ex2k_ha_migration_c& record, const std::string& dc, ptr_string_list_c& messages);
  bool _migr_reset_generated_objects(ex2000_mng& mng, ex2k_ha_migration_c& record, const std::string& dc,
                                     ptr_string_list_c& messages);
  // Groups and stores in Move made; they go on in Generate.
  bool _migr_create_added_dbs(ex2k_ha_migration_c& record, const std::string& dc, ptr_string_list_c& messages);
  bool _migr_create_sg(ex2k_ha_migration_c& record, ex2k_migration_sg_info_c& group, const std::string& dc,
                       ptr_string_list_c& messages);
  bool _migr_create_pub_db(ex2k_ha_migration_c& record, ex2k_migration_sg_info_c& group,
                           ex2k_migration_mdb_info_c& db, const std::string& dc, ptr_string_list_c& messages);
  bool _migr_create_mail_db(ex2k_ha_migration_c& record, ex2k_migration_sg_info_c& group,
                            ex2k_migration_mdb_info_c& db, const std::string& dc, ptr_string_list_c& messages);
  // The store of this record paired with the mailbox store's home public
  // store, else that home unchanged; written into out and returned.
  static const std::string& _migr_get_default_public_store(const ex2k_ha_migration_c& record,
                                                           const ex2k_migration_mdb_info_c& db, std::string& out);
  // What a migration may delete: an absolute drive path below a volume root
  // of the host's table (not the root itself), without "..", reached without
  // a link; a store file also of a store's extension and a file. Any other
  // path is left and named in messages.
  static bool _migr_removable_path(const std::string& path, bool store_file);
  static void _migr_remove_path(const std::string& path, bool store_file, ptr_string_list_c& messages);

  // ---- the application's services (reported and autorun lists)
  // Candidates of the type kept when installed automatic or on demand, marked 254 (255 required).
  void get_application_services(int32_t type, db_conf_c* tree, ptr_string_list_c& out);
  // The services started with the application: "SF00125" and false for a type without a list.
  bool _fill_autorun_service_list(const char* instance, int32_t type, db_conf_c* tree, ptr_string_list_c& out,
                                  utl_stream_c& err) override;

  // ---- per-application candidate lists, appended in start order
  void _get_app_services_exchange(db_conf_c* tree, ptr_string_list_c& out);
  void _fill_service_list_ex2k(ptr_string_list_c& out, utl_stream_c& err);
  void _fill_service_list_iis(ptr_string_list_c& out, db_conf_c* tree, utl_stream_c& err);
  void _fill_service_list_HyperV(ptr_string_list_c& out, utl_stream_c& err);
  void _fill_service_list_oracle(const char* sid, ptr_string_list_c& out, utl_stream_c& err);
  void _fill_service_list_mssql(const char* instance, ptr_string_list_c& out, utl_stream_c& err);
  void _fill_service_list_ssrs(const char* instance, ptr_string_list_c& out, utl_stream_c& err);
  void _fill_service_list_sharepoint(const char* instance, db_conf_c* tree, ptr_string_list_c& out, utl_stream_c& err);
  void _fill_service_list_sharepoint_only(db_conf_c* tree, ptr_string_list_c& out);
  void _fill_service_list_sharepoint_sps_all(ptr_string_list_c& out);
  // Belongs in the list even when not active, for the installed version.
  static bool _is_critical_sharepoint_service(const char* name, uint32_t roles);
  void _fill_service_list_vcenter(ptr_string_list_c& out, db_conf_c* tree, utl_stream_c& err, bool for_reported);
  void _fill_service_list_crm(ptr_string_list_c& out, db_conf_c* tree, utl_stream_c& err);
  void _fill_service_list_control_service(ptr_string_list_c& out, utl_stream_c& err);
  static bool _is_optional_sql_service(const char* name);
  // The CRM asynchronous service last, the SQL Server engines first.
  static void _order_crm_service_list(ptr_string_list_c& list);

  // ---- verification: the required services the list lacks, appended with a start type
  void verify_service_list(const char* name, int32_t type, db_conf_c* tree, ptr_string_list_c& list) override;

  // ---- the scenario's monitored services: each acts on the entries whose
  // before-built-in flag equals group, and notifies failures itself.
  bool switch_to_manual(ptr_list_ct<service_entry_s>& list, bool group, int32_t type, int32_t scenario_id,
                        uint64_t host_index);
  bool switch_to_auto(ptr_list_ct<service_entry_s>& list, bool group, int32_t type, int32_t scenario_id,
                      uint64_t host_index);
  bool start_services(ptr_list_ct<service_entry_s>& list, bool group, int32_t type, int32_t scenario_id,
                      uint64_t host_index);
  bool stop_services(ptr_list_ct<service_entry_s>& list, bool group, int32_t type, int32_t scenario_id,
                     uint64_t host_index);
  bool start_db_after_failover(ptr_list_ct<service_entry_s>& list, bool group, scenario_conf_c& scenario);
  // ---- the application brought up on this host after a fail-over: its
  // services (the autorun list when build_list is set and list is empty) and
  // its own steps by the scenario's application type. Texts for the user go
  // to messages; reached: the application's step was got to. keep_going: a
  // failed service start does not end a step (it still fails).
  bool start_db_after_failover(const char* instance, scenario_conf_c* scenario, ptr_string_list_c& list,
                               ptr_string_list_c& messages, bool* reached, bool build_list, bool keep_going);
  bool _start_iis_after_failover(scenario_conf_c& scenario, ptr_string_list_c& list, ptr_string_list_c& messages);
  bool _start_oracle_after_failover(const char* sid, scenario_conf_c& scenario, ptr_string_list_c& list,
                                    ptr_string_list_c& messages);
  // The selected "dbinstance" named sid (any case), its "home_path" into home.
  static bool _find_oracle_instance(db_conf_c* tree, const char* sid, std::string& home);
  // The SID a name of letters, digits, '_', '$', '#'; the home a drive path
  // without "..", an existing directory of the drive table.
  static bool _oradim_args_ok(const std::string& sid, const std::string& home);
  bool _start_mssql_after_failover(const char* instance, scenario_conf_c& scenario, ptr_string_list_c& list,
                                   ptr_string_list_c& messages, bool keep_going);
  bool _start_cs_after_failover(scenario_conf_c& scenario, ptr_string_list_c& list, ptr_string_list_c& messages);
  bool _start_vm_after_failover(const char* vm, scenario_conf_c& scenario, ptr_string_list_c& list,
                                ptr_string_list_c& messages, bool keep_going);
  bool _start_vcenter_after_failover(scenario_conf_c& scenario, ptr_string_list_c& list, ptr_string_list_c& messages,
                                     bool keep_going);
  bool _start_crm_after_failover(scenario_conf_c& scenario, ptr_string_list_c& list, ptr_string_list_c& messages,
                                 bool keep_going);
  bool _start_genericapp_after_failover(scenario_conf_c& scenario, ptr_string_list_c& list,
                                        ptr_string_list_c& messages, bool keep_going);
  // SharePoint: the farm's SQL Server first, the server's identity in the
  // farm and its saved configuration, then its services and sites.
  bool _start_sharepoint_after_failover(ptr_string_list_c& list, scenario_conf_c& scenario,
                                        ptr_string_list_c& messages, bool keep_going);
  bool _configure_sharepoint_after_failover(scenario_conf_c& scenario, ptr_string_list_c& messages);
  bool _verify_sharepoint_server_id(db_conf_c* tree, const std::string& server);
  bool _post_sharepoint_start_on_repl();
  bool _post_sharepoint_stop_on_repl();
  // A "Services" node under parent, one "Service" (Name, State) per entry.
  bool to_xml(xml_item_c* parent, ptr_list_ct<service_entry_s>& list);

  // ---- the application's services started and stopped in order. On a
  // cluster node the application's group (the one owning the address ip) is
  // brought online or taken offline instead, and no service is touched.
  // Started from the first entry to the last within "StartDBTimeout"
  // minutes; the first failure ends it ("SF00148" at a time-out).
  bool start_services(const char* instance, int32_t type, db_conf_c* tree, const char* ip, utl_stream_c& err);
  bool start_services(ptr_string_list_c& list, const char* ip, utl_stream_c& err, bool assured_recovery);
  // The application's own steps first (sites, aliases, machines), then every
  // entry from the last to the first; a failed stop only adds its text.
  bool stop_services(const char* instance, int32_t type, db_conf_c* tree, const char* ip, utl_stream_c& err);
  bool stop_services(int32_t type, db_conf_c* tree, ptr_string_list_c& list, const char* ip, utl_stream_c& err);
  // Entries of value 2 back to automatic start; always true.
  bool switch_to_auto(ptr_string_list_c& list, utl_stream_c& err);
  // The autorun services set to demand start, each once into out with its
  // value (what switch_to_auto restores); nothing on a cluster node or for IIS.
  bool switch_to_manual(const char* instance, int32_t type, db_conf_c* tree, ptr_string_list_c& out,
                        utl_stream_c& err);
  // The Server service stopped after its dependents, which go into list
  // (value 2 when switched from automatic to demand start, else 3); a failed
  // stop starts them again and answers false.
  bool stop_svc_dep(ptr_string_list_c& list, bool to_manual, utl_stream_c& err);
  // Each entry started again (value 2: automatic first); always true.
  bool start_svc_dep(ptr_string_list_c& list, utl_stream_c& err);
  // The IIS sites the tree protects (none named: every site of the host,
  // a failure then only traced), after the IIS services when starting.
  bool _start_stop_iis_sites(db_conf_c* tree, const char* ip, ptr_string_list_c& messages, bool start);
  // The SharePoint farm's sites; a stopped one is set to start automatically.
  // No sites list: true, nothing touched.
  bool _start_stop_sharepoint_sites(ptr_string_list_c& messages, bool start);

  // ---- liveness probes: true when the application works here; why not is
  // appended to err. address: the checked host's address; integrity: an
  // assured-recovery test runs, so recovering databases are waited for.
  bool _is_mssql_dbs_mount(const char* instance, const char* address, db_conf_c* tree, bool integrity,
                           utl_stream_c& err);
  bool _is_mssql_inst_dbs_mount(const char* instance, const char* address, db_conf_c* tree, bool integrity,
                                utl_stream_c& err);
  bool _is_sharepoint_ok(const char* address, db_conf_c* tree, bool integrity, utl_stream_c& err);
  bool _is_iis_sites_running(db_conf_c* tree, utl_stream_c& err);
  // The sites of info (initialised here) the tree protects, in info's order.
  static bool _make_iis_sites_list_by_dbtree(iis_info_c& info, db_conf_c* tree, std::vector<iis_site_info_c*>& out,
                                             utl_stream_c& err);
  // The indexes of the site ids the tree protects: a site it names when that
  // item is selected, one it does not name when new items are included.
  static std::vector<size_t> _pick_iis_sites(const std::vector<std::string>& site_ids, db_conf_c* tree);
  bool _is_sps_sites_running(utl_stream_c& err);
  bool _is_vtc_dbs_mount(const char* address, db_conf_c* tree, bool integrity, utl_stream_c& err);
  bool _is_crm_alive(const char* address, db_conf_c* tree, bool integrity, utl_stream_c& err);
  // The critical monitored services run (or one of them is starting); why
  // not into reason when given.
  bool is_alive(ptr_list_ct<service_entry_s>& list, utl_stream_c* reason = nullptr);
  // Drops the resource names of unselected storage groups (and, with
  // skip_public, of those with a public store); always true.
  static bool _filter_cluster_resources_by_dbtree(db_conf_c* tree, bool skip_public, std::vector<std::string>& names);
  static bool _avoid_pf_replication();

  // ---- SQL client aliases naming the database servers the applications
  // know, pointing at the local instance (create false: removed again);
  // each alias that fails adds one finished text to messages.
  bool _start_stop_crm_db_alias(db_conf_c* tree, ptr_string_list_c& messages, bool create);
  bool _start_stop_rs_db_alias(db_conf_c* tree, ptr_string_list_c& messages, bool create);
  bool _start_stop_sharepoint_db_alias(db_conf_c* tree, ptr_string_list_c& messages, bool create);
  // The CRM web sites started, or stopped and set to start automatically.
  bool _start_stop_crm_sites(db_conf_c* tree, ptr_string_list_c& messages, bool start);

  // ---- Exchange storage groups and their mounts, the start with data
  // The storage groups of info the tree selects, matched by log prefix
  // number: 2010 GUIDs without braces, else names. False when none matched.
  static bool _make_ex2k_sg_names_list_by_dbtree(std::vector<std::string>& out, const ex2k_ad_info_c& info,
                                                 db_conf_c* tree);
  // No names: every store of the server. Mount failures stay in err; false
  // only when the server cannot be attached or "MSExchangeRepl" not started.
  bool _mount_ex2k_by_sglist(utl_stream_c& err, const char* server, const std::vector<std::string>& names,
                             bool mailbox_only);
  bool mount_unmount_exch_dbs_by_dbtree(db_conf_c* tree, const char* address, ptr_string_list_c& messages,
                                        bool mailbox_only);
  // The target's 2010/2013 databases renamed to what the scenario expects;
  // the helper's failures only in err. Always true.
  bool _adjust_ex_db_info_by_dbtree(utl_stream_c& err, const ex2k_ad_info_c& source, const ex2k_ad_info_c& target,
                                    db_conf_c* tree, int32_t scenario_id);
  // The services, then the application's data by type.
  bool start_srv_mount_dbs(int32_t type, db_conf_c* tree, ptr_string_list_c& services, const char* address,
                           ptr_string_list_c& messages, bool integrity);
  // A name the helper's command line takes: no quote, control character,
  // blank (for a bare server name) or leading '-'.
  static bool _helper_arg_ok(const char* name, bool bare);
  // Pauses between the host queries of a starting virtual machine.
  static constexpr int64_t vm_host_pause_ms = 10000;
  static constexpr int vm_host_queries = 12;

  // ---- is-alive: the services (or the cluster group), then the application's probe
  bool is_alive(int32_t type, ptr_string_list_c& services, const char* instance, db_conf_c* tree, const char* ip,
                utl_stream_c& err, bool assured_recovery);
  bool is_alive(int32_t type, const char* instance, db_conf_c* tree, const char* ip, utl_stream_c& err);
  bool _is_any_service_run_pending(ptr_string_list_c& services, utl_stream_c& err);
  bool _is_ex2k_dbs_mount(db_conf_c* tree, const char* ip, utl_stream_c& err, bool skip_public);
  bool _is_ex2k_dbs_mount(const std::vector<std::string>& groups, const char* server, utl_stream_c& err,
                          bool skip_public);

  // ---- Exchange after a fail-over: this host becomes the Exchange server
  // in the directory (users, names, home servers, roles), then its services
  // start and its stores mount. Empty names: from the scenario's direction.
  bool _init_exchange_ad_infos(scenario_conf_c& scenario, ex2k_ad_info_c& source, ex2k_ad_info_c& target,
                               std::string source_name, std::string target_name, utl_stream_c& err);
  bool _start_ex2k_after_failover(ptr_string_list_c& list, scenario_conf_c& scenario, ptr_string_list_c& messages,
                                  bool* reached, bool keep_going, bool* names_changed);
  // The text before the first '.'.
  static std::string _short_host_name(const std::string& name);

  // ---- the replica's post steps around an integrity test, and two
  // Exchange directory fixes
  bool post_db_stop_on_repl(scenario_conf_c& scenario, uint64_t host, ptr_string_list_c& messages);
  bool _post_exch_stop_on_repl(scenario_conf_c& scenario, uint64_t host, ptr_string_list_c& messages);
  bool post_db_start_on_repl(scenario_conf_c& scenario, uint64_t host, ptr_string_list_c& messages);
  bool _post_exch_start_on_repl(scenario_conf_c& scenario, uint64_t host, ptr_string_list_c& messages);
  bool remove_ex2k_spn(const char* server);
  bool clear_set_exch_msExchOwningPFTree(const char* server, bool clear);

  // The process-wide lock of start-type changes; held only while start
  // types change, never across a start or stop.
  class start_type_lock_c {
   public:
    void lock() {
      ++_waiting;
      _m.lock();
      --_waiting;
    }
    void unlock() { _m.unlock(); }
    // Threads waiting for it now.
    uint32_t waiting() const { return _waiting.load(); }

   private:
    std::mutex _m;
    std::atomic<uint32_t> _waiting{0};
  };
  static start_type_lock_c& start_type_lock();

 protected:
  // Exchange version class: the tree's when it tells one (not 5), else the host's.
  int32_t _exchange_version_class(db_conf_c* tree);
  // enum_services_str after the pattern passed the name checks (an empty
  // prefix matches nothing).
  void _enum_services(const std::string& pattern, ptr_string_list_c& out, utl_stream_c& err, bool exact);
  // Appended with no_value when active; else the error passed on when flagged.
  void _add_if_active(const char* name, ptr_string_list_c& out, utl_stream_c& err);
  void _fill_service_list_sharepoint_version(int32_t version, uint32_t roles, ptr_string_list_c& out);
  void _notify(int32_t scenario_id, uint64_t host_index, const char* id, const std::vector<std::string>& params);
  // The cluster form of a start or stop: the group of ip online (up) or
  // offline; a failure's first cluster error into err, all of them traced.
  bool _takeover_cluster_group(const char* ip, bool up, bool assured_recovery, utl_stream_c& err);
  bool _on_cluster_node();
  // The shared parts of the fail-over steps.
  bool _failover_scenario_ok(scenario_conf_c& scenario, int32_t type, ptr_string_list_c& messages,
                             const char* text = nullptr);
  bool _failover_start(ptr_string_list_c& list, scenario_conf_c& scenario, ptr_string_list_c& messages);
  // The instance's "MSSQLSvc" names moved from the master's account to this
  // host's; false (the error in messages) only when a move was tried and failed.
  bool _failover_move_sql_spn(const char* instance, scenario_conf_c& scenario, string_list_c& dcs,
                              ptr_string_list_c& messages, const char* success_format);
  void _failover_sync_dcs(string_list_c& dcs);
  bool _run_oradim(const std::string& home, const std::string& sid, uint32_t wait_s);

 private:
  exchange_support_i* _exchange;
  notifier_i* _notifier;
  ms_cluster_c* _cluster = nullptr;
  moss_farm_info_manager_c* _farm = nullptr;
  hyperv_switchover_i* _hyperv = nullptr;
  ex2k7_stub_i* _ex2k7 = &ex2k7_program_helper();
  // The helper of the mounts and renames: the one set, else the process's channel.
  ex2k7_stub_i& _helper();
  sps_config_restore_i* _sps_restore = nullptr;
};
