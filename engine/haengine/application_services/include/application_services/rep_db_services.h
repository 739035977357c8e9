// The records of the application services a scenario changed on this host:
// per application instance, the services the engine switched, stopped or
// started and the start type each had before, so that they can be put back,
// also after the engine itself restarted ("Services" element of
// "cfg_list.xml"). A process-wide registry holds one record per
// (application type, instance name); the free functions walk a scenario's
// instances and call each instance's record.
//
//   rep_db_mng_n::initialize_service_list(4, tree);
//   rep_db_mng_n::switch_to_manual(4, id, host, tree, custom, "10.0.0.1", true);
//   ...
//   rep_db_mng_n::switch_to_auto(4, id, host, tree, custom, true);
//
// Locks: the registry's lock guards the list of records only, never a
// service call; each scenario's operations take that scenario's lock for
// their walk (one slow service never holds up another scenario), each
// record its own for one operation; a record's fields have a short-held lock
// of their own, which the file server's restart thread takes too.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application_db/service_layer.h"
#include "utl/string_list.h"
#include "utl/typed_list.h"

class db_conf_c;
class hyperv_switchover_i;
class ms_cluster_c;
class notifier_i;
class scenario_conf_c;
class utl_stream_c;
class xml_item_c;
struct service_entry_s;

namespace rep_db_mng_n {

// Application types below this are valid in stored records.
inline constexpr uint32_t app_type_limit = 13;
// A recorded service the restart leaves alone ("State" -1).
inline constexpr uint64_t keep_start_type = ~uint64_t(0);

class rep_serv_c {
 public:
  rep_serv_c(uint32_t type, std::string instance);
  virtual ~rep_serv_c();
  rep_serv_c(const rep_serv_c&) = delete;
  rep_serv_c& operator=(const rep_serv_c&) = delete;

  virtual bool switch_to_auto(int32_t scenario_id, uint64_t host_index, bool is_ha) = 0;
  virtual bool switch_to_manual(int32_t scenario_id, uint64_t host_index, const char* address, db_conf_c* tree,
                                bool notify) = 0;
  virtual bool initialize_services(db_conf_c* tree);
  virtual bool start(int32_t scenario_id, uint64_t host_index, const char* address, db_conf_c* tree,
                     bool use_app_list) = 0;
  virtual bool start_with_mount(db_conf_c* tree, int32_t scenario_id, uint64_t host_index, const char* address,
                                bool mount_option) = 0;
  virtual bool start_after_failover(scenario_conf_c& conf, bool* attempted, bool rebuild, bool option) = 0;
  virtual bool stop(int32_t scenario_id, uint64_t host_index, const char* address, db_conf_c* tree,
                    bool use_app_list) = 0;
  virtual bool is_alive(db_conf_c* tree, const char* address, uint64_t host_index, utl_stream_c* reason,
                        bool option) = 0;
  virtual bool post_db_stop_on_repl(scenario_conf_c& conf, uint64_t host_index) = 0;
  virtual bool post_db_start_on_repl(scenario_conf_c& conf, uint64_t host_index) = 0;
  virtual void start_on_autorun();
  // A "DB" element under parent.
  virtual bool to_xml(xml_item_c* parent);
  // From a "DB" element: its name, type and services replace the record's.
  virtual bool from_xml(const xml_item_c* item);
  // The kind for the element's "Type", read from it; null on any failure.
  static std::unique_ptr<rep_serv_c> create_from_xml(const xml_item_c* item);

  uint32_t type() const { return _type; }
  const std::string& instance() const { return _instance; }
  bool active();
  // (name, start type) pairs, in the order they were recorded.
  std::vector<std::pair<std::string, uint64_t>> services();
  void set_services(const std::vector<std::pair<std::string, uint64_t>>& services);
  // Serialises the record's operations.
  std::mutex& operation_lock() { return _operation; }

 protected:
  // Appends unless the name (case-sensitive) is there already. Data lock held.
  void _add_locked(const char* name, uint64_t start_type);
  // The list as the service manager takes it, and back.
  void _copy_to(ptr_string_list_c& out);
  void _take_from(ptr_string_list_c& in);
  // The attributes a kind adds after "Name" and "Type".
  virtual void _write_attributes(xml_item_c* db) { (void)db; }
  virtual bool _read_attributes(const xml_item_c* db) { return db != nullptr; }

  uint32_t _type;
  std::string _instance;
  std::mutex _data;  // the fields below; never held over a service call
  ptr_string_list_c _services{false};
  ptr_list_ct<service_entry_s> _entries;
  std::mutex _operation;
};

// The database kind: the application service manager does the work.
class rep_db_serv_c : public rep_serv_c {
 public:
  using rep_serv_c::rep_serv_c;
  bool switch_to_auto(int32_t scenario_id, uint64_t host_index, bool is_ha) override;
  bool switch_to_manual(int32_t scenario_id, uint64_t host_index, const char* address, db_conf_c* tree,
                        bool notify) override;
  bool initialize_services(db_conf_c* tree) override;
  bool start(int32_t scenario_id, uint64_t host_index, const char* address, db_conf_c* tree,
             bool use_app_list) override;
  bool start_with_mount(db_conf_c* tree, int32_t scenario_id, uint64_t host_index, const char* address,
                        bool mount_option) override;
  bool start_after_failover(scenario_conf_c& conf, bool* attempted, bool rebuild, bool option) override;
  bool stop(int32_t scenario_id, uint64_t host_index, const char* address, db_conf_c* tree,
            bool use_app_list) override;
  bool is_alive(db_conf_c* tree, const char* address, uint64_t host_index, utl_stream_c* reason,
                bool option) override;
  bool post_db_stop_on_repl(scenario_conf_c& conf, uint64_t host_index) override;
  bool post_db_start_on_repl(scenario_conf_c& conf, uint64_t host_index) override;
  virtual bool refresh_services(db_conf_c* tree);
};

// The file-server kind: "lanmanserver" and its dependents, stopped to free
// the shares and started again after "HASharesAccessTimeout" seconds.
class rep_fl_serv_c : public rep_serv_c {
 public:
  rep_fl_serv_c(uint32_t type, std::string instance);
  ~rep_fl_serv_c() override;
  bool switch_to_auto(int32_t, uint64_t, bool) override { return true; }
  bool switch_to_manual(int32_t, uint64_t, const char*, db_conf_c*, bool) override { return true; }
  bool start(int32_t scenario_id, uint64_t host_index, const char* address, db_conf_c* tree,
             bool use_app_list) override;
  bool start_with_mount(db_conf_c*, int32_t, uint64_t, const char*, bool) override { return true; }
  bool start_after_failover(scenario_conf_c& conf, bool* attempted, bool rebuild, bool option) override;
  bool stop(int32_t scenario_id, uint64_t host_index, const char* address, db_conf_c* tree,
            bool use_app_list) override;
  bool is_alive(db_conf_c*, const char*, uint64_t, utl_stream_c*, bool) override { return true; }
  bool post_db_stop_on_repl(scenario_conf_c&, uint64_t) override { return true; }
  bool post_db_start_on_repl(scenario_conf_c&, uint64_t) override { return true; }
  void start_on_autorun() override;

  bool to_manual() const { return _to_manual; }
  // The pending restart: seconds since 1970 (0: none), its scenario and host.
  int64_t restart_time();
  bool restart_pending();

 protected:
  void _write_attributes(xml_item_c* db) override;
  bool _read_attributes(const xml_item_c* db) override;

 private:
  bool _start(int32_t scenario_id, uint64_t host_index);
  void _schedule_service_restart(int32_t scenario_id);
  void _clear_restart_thread();
  void _restart_th_func();

  int64_t _time = 0;
  uint32_t _conf_id = 0;
  uint64_t _host_index = 0;
  const bool _to_manual;
  std::mutex _restart_lock;  // the thread and the cancel flag
  std::condition_variable _restart_changed;
  std::unique_ptr<std::thread> _thread;
  bool _cancel = false;
  bool _running = false;
};

// ---- the registry (records are never removed while the process runs)
// The first record of (type, name); null when none. The registry lock is taken here.
rep_serv_c* _find_services(uint32_t type, const char* name);
// A new record of the kind for type (not registered).
std::unique_ptr<rep_serv_c> _create_new_service(uint32_t type, const char* name);
// The registered record of (type, name), made and registered when missing.
rep_serv_c* _find_or_add_services(uint32_t type, const char* name);
// Every registered record, in registry order.
std::vector<rep_serv_c*> _registered_services();

// The instances of a scenario's tree: the checked "dbinstance" objects'
// names, depth first; empty when there are none.
std::vector<std::string> scenario_instances(db_conf_c* tree);
void initialize_service_list(uint32_t type, db_conf_c* tree);
// The same for the instances without a record or without services; the others
// stay as they are.
void add_missing_service_lists(uint32_t type, db_conf_c* tree);
void start_services();
// "Services" under parent: the active records, then "Custom" with entries.
bool to_xml(xml_item_c* parent, const std::vector<service_entry_s>& custom);
// The records of a "Services" element; a pair registered already stays.
bool from_xml(const xml_item_c* services);
// The stored start types, for the custom services of a scenario.
void set_custom_service_start_types(ptr_list_ct<service_entry_s>& entries);

// Where the records notify (tests give their own; null: the process's notifier).
void set_services_notifier(notifier_i* notifier);
// The engine's cluster facade for the records' operations (null: not a
// cluster node); set with the HA core's.
void set_services_cluster(ms_cluster_c* cluster);
// The Hyper-V switch-over the records' machine starts go through (null: none
// on this host); the program sets it at start.
void set_services_hyperv(hyperv_switchover_i* hyperv);

// The process-wide updater of the scenario list (none: nothing rewritten).
void set_cfg_list_updater(cfg_list_updater_c* updater);
cfg_list_updater_c* get_cfg_list_updater();

// ---- the operations of a scenario (the records of its instances)
void switch_to_auto(uint32_t type, int32_t scenario_id, uint64_t host_index, db_conf_c* tree,
                    ptr_list_ct<service_entry_s>& custom, bool is_ha);
void switch_to_manual(uint32_t type, int32_t scenario_id, uint64_t host_index, db_conf_c* tree,
                      ptr_list_ct<service_entry_s>& custom, const char* address, bool notify);
bool start_service(uint32_t type, int32_t scenario_id, uint64_t host_index, db_conf_c* tree,
                   ptr_list_ct<service_entry_s>& custom, const char* address);
bool start_service_with_mount(uint32_t type, int32_t scenario_id, uint64_t host_index, db_conf_c* tree,
                              ptr_list_ct<service_entry_s>& custom, const char* address, bool mount_option);
bool start_db_after_failover(scenario_conf_c& conf, bool* attempted, bool rebuild, bool option);
bool stop_services(uint32_t type, int32_t scenario_id, uint64_t host_index, db_conf_c* tree,
                   ptr_list_ct<service_entry_s>& custom, const char* address, bool option);
bool is_alive(uint32_t type, db_conf_c* tree, ptr_list_ct<service_entry_s>& custom, const char* address,
              uint64_t host_index, utl_stream_c* reason, bool option);
bool post_db_stop_on_repl(scenario_conf_c& conf, uint64_t host_index);
bool post_db_start_on_repl(scenario_conf_c& conf, uint64_t host_index);

// The restart task of a scenario that a reboot interrupted, on this host:
// an application comes up as after a fail-over (IR00301/IR00304, ER00303;
// IR00316/IR00317, ER00316 for Hyper-V), SQL Server's services first getting
// back the start types its run had switched; anything else starts its
// monitored and customised services, when it has some.
bool start_after_restart(service_layer_c& layer, scenario_conf_c& conf, uint64_t host_index);

// The layer the scenario runtime calls (application_db/service_layer.h).
class db_service_layer_c : public service_layer_c {
 public:
  bool set_services_in_cfg(const char* list_path) override;
  // The stored start types are emptied (records stay registered).
  void clear_service_objects() override;
  bool switch_to_auto(scenario_conf_c& conf, uint64_t host_index, bool is_ha) override;
  bool switch_to_manual(scenario_conf_c& conf, uint64_t host_index, bool is_ha) override;
  bool start_service(scenario_conf_c& conf, uint64_t host_index, const char* address) override;
  bool start_service_with_mount(scenario_conf_c& conf, uint64_t host_index, const char* address) override;
  bool start_db_after_failover(scenario_conf_c& conf) override;
  bool stop_services(scenario_conf_c& conf, uint64_t host_index, const char* address) override;
  bool start_services() override;
  bool to_xml(xml_item_c* services, const std::vector<service_entry_s>& entries) override;
  bool from_xml(xml_item_c* services) override;
  void set_cfg_list_updater(cfg_list_updater_c* updater) override;
  bool is_alive(scenario_conf_c& conf, const char* address, std::string& reason) override;
  size_t checked_db_instances(scenario_conf_c& conf) override;
  bool post_db_start_on_repl(scenario_conf_c& conf, uint64_t host_index) override;
  bool post_db_stop_on_repl(scenario_conf_c& conf, uint64_t host_index) override;
};

}  // namespace rep_db_mng_n
