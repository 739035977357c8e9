// One scenario's (or scenario group's) configuration in memory: the VKF tree,
// the header properties every caller needs at once, the host index tree that
// maps host indexes to the hosts' "ReplNode" items, the cache of generic
// objects, two reader-writer locks and the scenario's copy of the key of
// protected stored values.
//
// A public operation takes its lock for its whole run and calls the private
// operation of the same name with a leading underscore, which never locks.
// Properties are addressed by row of the definition's index tables.
//
//   scenario_conf_c conf(tree);           // takes the parsed tree
//   conf._build_host_tree(nullptr);
//   vkf_value_c v;
//   conf.get_host_data(row_of_host, 2, v);  // replica 2's property
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "mtk/rwlock.h"
#include "scenario_conf/conf.h"
#include "scenario_conf/host_index.h"
#include "scenario_conf/monitor_lists.h"
#include "utl/typed_list.h"

class bandwidth_throttler_c;
class generic_conf_c;
class host_index_tree_c;
class root_dir_c;
class utl_stream_c;
class vkf_root_dir_c;
class vkf_value_c;
class week_scheduler_c;
class xml_item_c;
class db_obj_c;
class network_mapping_list_c;
class string_array_c;
// The proxy description (utl/proxy_setting.h), filled by if_use_proxy_server.
struct zknet_proxy_setting_s;
using proxy_description_s = zknet_proxy_setting_s;

// The configurator with the built-in definition (derived from
// scenario_conf_c) of the environment (conf_env.h); null until one is built.
generic_conf_c* generic_configurator();

class scenario_conf_c : public vkf_conf_c {
 public:
  static constexpr uint64_t master_index = host_index_n::master;
  static constexpr uint64_t manager_index = host_index_n::manager;
  static constexpr size_t key_size = 32;

  // A property of one host, as collect_host_data_values finds it.
  struct host_property_s {
    uint64_t host;
    labeled_value_c* property;  // owned by the tree
  };

  // Takes the parsed tree (null: an empty one). Regular, no product, no
  // application; the host index tree stays empty until _build_host_tree.
  explicit scenario_conf_c(mixed_vkf_xml_tree_c* tree);
  // A new Regular file-server scenario (Dr) from the generic configurator's
  // definition, with a fresh ScenarioID; without the configurator the tree
  // stays empty and every accessor refuses.
  scenario_conf_c();
  // Deep copy with the source's root-directory IDs; the caller holds the
  // source's lock or owns it.
  scenario_conf_c(const scenario_conf_c& other);
  scenario_conf_c& operator=(const scenario_conf_c&) = delete;
  ~scenario_conf_c() override;

  const char* get_item_text(const xml_item_c* item, utl_stream_c& stream) override;

  virtual bool same_id_locked(const conf_c* other);
  virtual vkf_value_c& get_scenario_data(uint32_t row, vkf_value_c& value);
  virtual vkf_value_c& get_host_data(uint32_t row, uint64_t host, vkf_value_c& value);
  // A row's text through the accessors above; empty when the row is absent.
  std::string scenario_text(uint32_t row);
  std::string host_text(uint32_t row, uint64_t host);
  // A row's yes/no value through the same accessors; false when the row is absent.
  bool scenario_flag(uint32_t row);
  bool host_flag(uint32_t row, uint64_t host);
  virtual bool set_scenario_data(const char* path, const vkf_value_c& value, bool force);
  virtual bool set_scenario_data(uint32_t row, const vkf_value_c& value, bool force);
  virtual bool set_host_data(const char* path, uint64_t host, const vkf_value_c& value);
  virtual bool set_host_data(uint32_t row, uint64_t host, const vkf_value_c& value);
  // On every host that has the property.
  virtual bool set_host_data(uint32_t row, const vkf_value_c& value);
  virtual void reload_object(uint32_t object_row, uint64_t host);
  virtual vkf_value_c& get_group_data(uint32_t row, vkf_value_c& value);
  virtual bool set_group_data(uint32_t row, const vkf_value_c& value, bool force);

  // ----- header properties and the key
  uint32_t config_mode() const { return _config_mode; }
  uint32_t product() const { return _product; }
  uint32_t application() const { return _application; }
  bool assured_recovery() const { return _assured_recovery != 0; }
  bool is_group() const { return _is_group != 0; }
  void set_header(uint32_t config_mode, uint32_t product, uint32_t application, bool assured_recovery);
  void set_group(bool flag) { _is_group = flag ? 1 : 0; }
  // Never traced or written anywhere. The deployment's second key until
  // set_key gives another, derived on the first call: most scenario objects
  // (the schema's own, copies for one command) never use it.
  const unsigned char* key() const;
  // The credential key the managing host gave this scenario.
  void set_key(const unsigned char* key);
  host_index_tree_c* host_tree() const { return _hosts; }
  single_writer_multi_reader_c& scenario_lock() { return _lock; }
  single_writer_multi_reader_c& group_lock() { return _group_lock; }

  // False (traced, and v marked) when there is no tree with a root.
  bool _check_mixed_tree(vkf_value_c* value) const;

  // ----- hosts
  uint64_t next_host_index(uint64_t host);
  uint64_t count_child_hosts(uint64_t host, bool recursive);
  uint64_t first_child_host_index(uint64_t host);
  uint64_t next_sibling_host_index(uint64_t host);
  uint64_t parent_host_index(uint64_t host);
  bool has_host(uint64_t host);
  uint64_t replica_count();
  uint64_t get_failover_replica_index();
  uint64_t get_cdp_replica_index();
  void get_hosts_by_ar_status(const char* status, std::vector<host_property_s>& hosts);
  const char* repl_tree_text(utl_stream_c& stream);
  // The replica comes from the built-in definition: 0 without the configurator.
  uint64_t add_replica(uint64_t parent);
  bool rem_replica(uint64_t host);
  bool keep_only_one_replica(uint64_t host);

  // Number of hosts placed; start null is the root.
  uint64_t _build_host_tree(vkf_item_c* start);
  uint64_t _find_unique_replica_index(uint32_t host_row);
  bool _rem_replica(uint64_t host);
  vkf_item_c* _host_item(uint64_t host) const;

  // ----- root directories
  uint64_t master_root_dir_count();
  uint64_t root_dir_count(uint64_t host);
  root_dir_c* get_root_dir(uint64_t position, uint64_t host);
  root_dir_c* get_root_dir_by_id(uint32_t id, uint64_t host);
  bool copy_root_dir(uint64_t position, uint64_t host, root_dir_c& target);
  bool copy_root_dir_by_id(uint32_t id, uint64_t host, root_dir_c& target);
  // The label of the first value a run of host needs and its "RootDir" items
  // lack (vkf_root_dir_c::run_fault); empty when they have all.
  std::string root_dir_run_fault(uint64_t host);
  const char* get_root_dir_path(uint64_t position, uint64_t host);
  const char* get_root_dir_alt_path(uint64_t position, uint64_t host);
  // buffer holds path_n::max_path bytes.
  bool get_root_dir_tmp_path(uint64_t position, uint64_t host, char* buffer);
  // ID of the new root directory, 0 on failure.
  uint32_t add_root_dir(const char* path);
  bool remove_root_dir(uint64_t position);
  bool remove_root_dir_by_id(uint32_t id);
  bool set_root_dir(uint64_t position, uint64_t host, const root_dir_c& source);
  bool set_auto_created_dirs(array_ct<root_dir_c>& dirs);

  vkf_root_dir_c* _add_root_dir(const char* path, bool db_dir, uint32_t id);
  bool _remove_root_dir(uint64_t position);
  bool _remove_host_root_dir(uint64_t host, uint64_t position);
  vkf_root_dir_c* _get_root_dir(uint64_t position, uint64_t host) const;
  vkf_root_dir_c* _find_root_dir_by_id(uint32_t id, uint64_t host) const;
  array_ct<root_dir_c>* _new_root_dir_array(vkf_item_c* host_item) const;
  // Counts, IDs, DBdir flags, UNC paths, nesting and overlaps across hosts;
  // every finding goes to the report. check_paths: empty paths are findings.
  bool _check_array_root_dirs(vkf_validity_c* report, bool check_paths);

  // ----- properties by row, lists, name and signature
  vkf_value_c& _get_scenario_data(uint32_t row, vkf_value_c& value);
  vkf_value_c& _get_group_data(uint32_t row, vkf_value_c& value);
  const char* _host_data_path(uint32_t host_row, uint64_t host, utl_stream_c& stream);
  const char* scenario_data_path(uint32_t row, utl_stream_c& stream);
  // 69 (one past the last row) for null, empty or unknown labels.
  static uint32_t object_index_by_name(const char* label);
  void _read_list_strings(vkf_item_c* list, vkf_value_c& value) const;
  bool _recive_array_chars(vkf_item_c* list, vkf_value_c& value, bool skip_check);
  void _add_list_entry(vkf_item_c* list, const char* text, const char* label);
  const char* get_scenario_name();
  const char* _get_scenario_name();
  uint64_t get_signature();
  // MD5 folded to 64 bits of the tree's text without its "Signature"
  // property: a checksum that peers compare, not an authentication.
  uint64_t scen_signature();
  bool _switch_master_replica_props(uint64_t replica);
  bool _rebuild_tree(int kind, uint64_t replica);
  bool rebuild_tree(uint64_t replica) { return _rebuild_tree(2, replica); }
  bool _rebuild_tree_for_rewind();

  // ----- setters
  vkf_value_c& _get_host_data(uint32_t row, uint64_t host, vkf_value_c& value);
  bool _set_scenario_data(uint32_t row, const vkf_value_c& value);
  bool _set_group_data(uint32_t row, const vkf_value_c& value);
  bool _set_host_data(uint32_t row, vkf_item_c* host_item, const vkf_value_c& value, bool skip_check);
  bool _assign_property(labeled_value_c* property, vkf_item_c* item, const vkf_value_c& value, bool skip_check);
  void _read_property(labeled_value_c* property, vkf_item_c* item, vkf_value_c& value) const;
  void collect_host_data_values(uint32_t host_row, const char* text, std::vector<host_property_s>& found);

  // ----- generic objects under "External", schedules and throttlers
  // Borrowed: the scenario keeps the object (cached on first use).
  conf_c* get_generic_object(int32_t object_id);
  // Not cached; the caller owns it.
  conf_c* create_new_generic_object(int32_t object_id);
  // The object's item goes under "External", replacing the child of its id in
  // place. The object must not be the cached one of its id (that is destroyed).
  bool set_generic_object(conf_c* object);
  bool remove_generic_object(int32_t object_id);
  conf_c* _find_generic_object(int32_t object_id, bool take_out);
  conf_c* _get_generic_object(xml_item_c* item);
  conf_c* _new_generic_object(int32_t object_id);
  // schedule_row: a row of the object tag table; host 0 is the scenario level.
  bool get_scheduler(week_scheduler_c& schedule, uint32_t schedule_row, uint64_t host);
  bool set_scheduler(const week_scheduler_c& schedule, uint32_t schedule_row, uint64_t host);
  bool get_bandwidth_throttler(bandwidth_throttler_c& limits, uint64_t host);
  bool set_bandwidth_throttler(const bandwidth_throttler_c& limits, uint64_t host);
  vkf_item_c* _find_scheduler_node(uint32_t schedule_row, uint64_t host);
  vkf_item_c* _find_bandwidth_throttler_node(uint64_t host);

  // ----- loading from a tree, new scenarios and groups, derived modes
  // Format versions this engine writes: the definition's own, these
  // without the configurator.
  static constexpr uint32_t current_vkf_version = 169;
  static constexpr uint32_t current_group_version = 3;
  static uint32_t definition_vkf_version();
  static uint32_t definition_group_version();
  // Take the tree in every case; null when it holds no loadable scenario or
  // group (the tree is then destroyed).
  static scenario_conf_c* _load_scenario_from_tree(mixed_vkf_xml_tree_c* tree, bool* translated,
                                                   bool translate);
  static scenario_conf_c* _load_group_from_tree(mixed_vkf_xml_tree_c* tree, bool* translated);
  bool _check_root_label() const;
  bool _read_scenario_header(uint32_t* version);
  bool _complete_data_for_load_scenario();
  // Takes root (a copy from the definition) as this tree's root, with the
  // definition's declaration when the tree has none; root is deleted on failure.
  bool _adopt_definition_root(vkf_item_c* root);
  static scenario_conf_c* create_new_scenario();
  static scenario_conf_c* create_new_regular_scenario();
  static scenario_conf_c* create_new_group_conf();
  // Modes are rows of "ConfigMode", products rows of "Product".
  static bool is_derived_mode_allowed(uint32_t source, uint32_t target, uint32_t product, bool assured_recovery);
  static bool is_application_scenario_type(uint32_t application);
  // No mode beyond Regular, no product, no application, no hosts, no tree.
  virtual void reset();

  // ----- translation from earlier format versions
  // The old configuration is destroyed and the translated one returned; a
  // step that cannot be done is traced and skipped.
  static scenario_conf_c* _translate_from_early_version(scenario_conf_c* old, uint32_t old_version);
  static scenario_conf_c* _translate_group_from_early_version(scenario_conf_c* old);

  // ----- scenario and group files, signatures and script switches
  // Files and texts above this size are refused as malformed.
  static constexpr size_t max_vkf_text = 16u * 1024u * 1024u;
  // The caller owns what the loaders return; translated tells that the text
  // was of an earlier version and was translated.
  static scenario_conf_c* load_scenario_from_file(const char* path, bool* translated, bool translate);
  static scenario_conf_c* load_scenario_from_buffer(const char* text, bool* translated, bool translate);
  static scenario_conf_c* load_group_from_file(const char* path, bool* translated);
  static scenario_conf_c* load_group_from_buffer(const char* text, bool* translated);
  // Stores a fresh "Signature" (scripts first switched off when the engine's
  // "DisableScript" says so) and writes the file through a temporary one.
  bool save_signed(const char* path);
  uint64_t group_signature();
  // No lock taken.
  uint64_t stored_signature() const;
  bool scripts_on();
  void switch_scripts_off();
  // Whether any user script of the scenario runs on that host.
  bool has_scripts_for_host(uint64_t host);
  // ----- groups, dependencies and redundancy sets
  // Lists of a group tree (group_list_table ids) and the rows of
  // group_list_info_table.
  enum group_list_e : uint32_t {
    GROUP_SCENARIO_LIST = 0,
    GROUP_HOST_LIST = 1,
    GROUP_FAILOVER_LIST = 2,
    GROUP_REDUNDANCY_LIST = 3,
    GROUP_DEPENDENCY_LIST = 4,
  };
  enum group_info_row_e : uint32_t {
    GROUP_INFO_SCENARIO_ID = 0,
    GROUP_INFO_DESCENDANT_ID = 1,
    GROUP_INFO_IS_PRIMARY = 2,
    GROUP_INFO_REDUNDANCY_SCEN_ID = 3,
    GROUP_INFO_REDUNDANCY_NAME = 4,
    GROUP_INFO_DEPENDENCY_SCEN_ID = 5,
  };
  vkf_value_c& get_scenario_in_group(uint32_t scenario_id, uint32_t info_row, vkf_value_c& value);
  bool set_scenario_in_group(uint32_t scenario_id, uint32_t info_row, const vkf_value_c& value, bool check);
  vkf_value_c& get_host_in_group(uint32_t scenario_id, uint32_t host_row, bool master, vkf_value_c& value);
  bool add_scenario_info(scenario_conf_c& member, bool* added);
  bool remove_scenario_info(uint32_t scenario_id);
  bool update_host_scenario(scenario_conf_c& member, bool* changed);
  bool get_scenario_ids_in_group(std::vector<uint32_t>& ids);
  bool get_scenario_dependency(uint32_t scenario_id, std::vector<uint32_t>& ids);
  bool add_scenario_dependency(uint32_t scenario_id, uint32_t dependency_id);
  bool rem_scenario_dependency(uint32_t scenario_id, uint32_t dependency_id);
  bool get_scenario_redundancy(string_array_c& names);
  bool get_redundancy_by_name(const char* name, std::vector<uint32_t>& ids);
  bool get_redundancy_by_scen_id(uint32_t scenario_id, std::vector<uint32_t>& ids);
  bool add_redundancy_set(const char* name, const std::vector<uint32_t>& ids);
  bool rem_redundancy_set(const char* name);

  // start null: the root. An empty key gives the list item itself.
  vkf_item_c* _find_group_list_info(uint32_t list, const char* key, vkf_item_c* start) const;
  // The group list entry of the scenario for that info row; null (traced)
  // when the group lists none.
  vkf_item_c* _scenario_group_entry(uint32_t scenario_id, uint32_t info_row) const;
  vkf_value_c& _get_scenario_in_group(uint32_t scenario_id, uint32_t info_row, vkf_value_c& value);
  bool _set_scenario_in_group(uint32_t scenario_id, uint32_t info_row, const vkf_value_c& value, bool check);
  // host_row: a row of host_in_group_table; master clear: the failover replica.
  vkf_value_c& _get_host_in_group(uint32_t scenario_id, uint32_t host_row, bool master, vkf_value_c& value);
  bool _get_scenario_ids_in_group(std::vector<uint32_t>& ids);
  bool _get_scenario_dependency(uint32_t scenario_id, std::vector<uint32_t>& ids);
  bool _add_scenario_dependency(uint32_t scenario_id, uint32_t dependency_id);
  bool _rem_scenario_dependency(uint32_t scenario_id, uint32_t dependency_id);
  bool _get_scenario_redundancy(string_array_c& names);
  bool _get_redundancy_by_name(const char* name, std::vector<uint32_t>& ids);
  bool _get_redundancy_by_scen_id(uint32_t scenario_id, std::vector<uint32_t>& ids);
  bool _add_redundancy_set(const char* name, const std::vector<uint32_t>& ids);
  bool _rem_redundancy_set(const char* name);
  // The member is read through its own locked getters.
  bool _add_scenario(scenario_conf_c& member, bool* added);
  bool _remove_scenario(uint32_t scenario_id);
  bool _update_host_scenario(scenario_conf_c& member, bool* changed);

  // ----- run-time property updates
  // Copy one property of a received configuration into this running one;
  // fixed scenario rows and equal values are left alone (true).
  bool update_scenario_general_properties(scenario_conf_c& received, uint32_t row);
  bool update_scenario_host_properties(scenario_conf_c& received, uint32_t row, uint64_t host);
  // The received virtual network mappings of the host (the switch-over list
  // when asked) replace this configuration's.
  bool update_network_mapping_properties(scenario_conf_c& received, uint64_t host, bool switchover);
  // One property's value here and in other (a host row when host).
  void _property_values(scenario_conf_c& other, uint32_t row, bool host, uint64_t host_index, vkf_value_c& mine,
                        vkf_value_c& theirs);
  // Host rows (host set) of that host, else scenario rows, read locked from both.
  bool _property_equal(scenario_conf_c& other, uint32_t row, bool host, uint64_t host_index);

  // ----- comparison of a running and a received configuration
  // One changed property: a row of the scenario table (host 0, parent 0) or
  // of the host table for one host (manager_index: kept at scenario level),
  // with that host's parent in the received configuration.
  struct update_result_s {
    bool is_scenario_property = false;
    int32_t index = 0;
    uint64_t host_index = 0;
    uint64_t parent_host_index = 0;
  };
  using update_list_t = ptr_list_ct<update_result_s>;
  // Appends the changes: every host of the running configuration (master
  // first, depth first, then the scenario-level entry), then the scenario
  // rows. The list owns what is appended (remove_all deletes it).
  static void get_changed_scenario_properties(scenario_conf_c& running, scenario_conf_c& received,
                                              update_list_t& list);
  static void _get_changed_scenario_hosts_properties(scenario_conf_c& running, scenario_conf_c& received,
                                                     update_list_t& list);
  static void _get_changed_scenario_host_properties(scenario_conf_c& running, scenario_conf_c& received,
                                                    uint64_t host, update_list_t& list);
  static void _get_changed_scenario_general_properties(scenario_conf_c& running, scenario_conf_c& received,
                                                       update_list_t& list);
  // The row's value texts are identical byte for byte (letter case counts);
  // two missing or empty values are equal.
  bool is_same_property_value(scenario_conf_c& other, uint32_t row, bool host, uint64_t host_index);

  // ----- prompted editing
  // reload_object's body without the lock, for callers that hold the writer side.
  void _reload_object(uint32_t object_row, uint64_t host);

  // ----- validity and consistency checks
  // The element argument is not used: the whole scenario is checked.
  bool check_consistency(vkf_item_c* item) override;
  // Every finding goes to the report; the walk never stops at the first one.
  bool check_vkf_validity(vkf_validity_c* report, vkf_item_c* item) override;
  bool _check_header(vkf_validity_c* report);
  // descend tells whether the element's children are to be examined.
  bool _check_general_validity(vkf_validity_c* report, vkf_item_c* item, bool* descend);
  bool _check_limits(const vkf_item_c* data) const;
  bool _check_is_equal(vkf_item_c* data, const char* reference) const;
  bool _check_compress_attributes(vkf_validity_c* report);
  bool _check_uniqueue_fields(vkf_validity_c* report);
  bool _check_specific_features(vkf_validity_c* report);
  // host 0: the scenario's mappings; otherwise that host's switch-over mappings.
  bool _check_networkmapping(vkf_validity_c* report, uint64_t host);
  void _report_host_row_error(vkf_validity_c* report, uint32_t host_row, uint64_t host, int32_t code);

  // ----- derived scenarios
  // A new scenario of the target mode owned by the caller, or null. replica
  // is 0 when the mode needs none.
  scenario_conf_c* create_derived_scenario(uint32_t target_mode, uint64_t replica);
  void _adjust_derived_protection();
  void _carry_secure_comm_levels(scenario_conf_c* derived, uint32_t target_mode, uint64_t replica);
  // ----- addresses, credentials, proxy, spool and aliases
  // The host's "Data_IP" when it is a dotted address, else its "IP".
  const char* get_host_data_ip(uint64_t host, utl_stream_c& stream);
  uint32_t get_host_data_ip_address(uint64_t host);
  void get_master_address(uint32_t* address, uint16_t* port);
  // Credential texts are "user:" and the protected password; a domain
  // before a backslash in the user part is split off. The host's
  // credential, else the scenario's.
  bool get_user_credential(uint64_t host, utl_stream_c& domain, utl_stream_c& user, utl_stream_c& password);
  bool get_scenario_user_credential(utl_stream_c& user, utl_stream_c& password);
  bool get_host_credential(uint32_t host_row, uint64_t host, utl_stream_c& user, utl_stream_c& password);
  bool set_host_user_credential(uint64_t host, const char* user, const char* password);
  bool set_scenario_user_credential(const char* user, const char* password);
  // use is set only when the connection of the host must go through the
  // proxy; false when a proxy is enabled but its description is unusable.
  bool if_use_proxy_server(uint64_t host, bool* use, proxy_description_s* proxy);
  // ReplicationMode, kept by name: its index, 0 (Online) when unknown.
  uint32_t replication_mode();
  bool is_scheduling_replication_mode();
  bool is_scheduled_replication_mode();
  bool get_stop_scenario();
  // "SpoolDirectory" of the engine configuration wins over the host's.
  bool get_spool_directory(utl_stream_c& stream, uint64_t host);
  // Where the host's undo journals live: "<spool>/spool_<port>/<id>_<host>_undo";
  // on the master of a recovery scenario, the directory of the scenario and
  // host it was made from. False when the path would not fit.
  bool get_undo_directory(std::string& out, uint64_t host);
  bool parse_alias_info(string_array_c& first, string_array_c& second);
  const char* format_virtual_platform_value(vkf_value_c& value, utl_stream_c& stream);
  // The host's "VMLocalDirectory" (kept in value) when its platform is
  // Hyper-V or none of the known ones; for the others value becomes empty.
  const char* get_vm_local_directory(uint64_t host, vkf_value_c& value);
  bool is_regular_full_system();
  bool is_regular_hyper_v();
  bool is_not_full_system();
  bool clear_integration_for_oracle();

  // ----- Hyper-V virtual machine and its network mappings
  // The first checked VM of the application database tree; owned by the
  // cached database object.
  db_obj_c* get_hyper_v_vm_object();
  bool get_hyper_v_vm_uuid(utl_stream_c& uuid);
  // config: the configuration folder, else the snapshot folder.
  bool get_hyper_v_vm_master_folder(utl_stream_c& folder, bool config);
  bool get_hyper_v_vm_master_config_folder(utl_stream_c& folder);
  bool get_hyper_v_vm_master_snap_folder(utl_stream_c& folder);
  bool get_hyper_v_vm_vhd_paths(string_array_c& paths);
  // host 0: the scenario level.
  bool get_hyper_v_vm_network_mapping_list(network_mapping_list_c& list, bool switchover, uint64_t host);
  bool set_hyper_v_vm_network_mapping_list(const network_mapping_list_c& list, bool switchover, uint64_t host);
  bool remove_vm_state_filters();
  vkf_item_c* _find_network_mapping_list(bool switchover, uint64_t host) const;

  // ----- monitored services, backup virtual machines and the customised service list
  // Sorted by start order, 0 last. The caller deletes the entries.
  bool get_monitor_service_list(ptr_list_ct<service_entry_s>& services);
  bool add_monitor_service_list(ptr_list_ct<service_entry_s>& services);
  bool get_monitor_backup_vm_list(ptr_list_ct<backup_vm_s>& vms);
  // Replaces the stored object of the same UUID (any letter case).
  bool add_monitor_backup_vm(ptr_list_ct<backup_vm_s>& vms);
  xml_item_c* _find_exist_vm_node(xml_item_c* list, const backup_vm_s& vm) const;
  void initialize_customized_service_list(ptr_list_ct<service_entry_s>& services);
  bool is_vcenter_db_local();
  bool is_vc_db_local() { return is_vcenter_db_local(); }
  service_list_c _customized_services;

 private:
  enum row_table_e { SCENARIO_ROWS, HOST_ROWS, GROUP_ROWS };
  bool _set_fixed_row(row_table_e table, uint32_t row, const vkf_value_c& value, bool force);
  bool _set_row(row_table_e table, uint32_t row, const vkf_value_c& value);
  vkf_value_c& _get_row(row_table_e table, uint32_t row, vkf_value_c& value);
  // Reads the property found in holder into value; without one, the lookup
  // error names label.
  vkf_value_c& _read_found(labeled_value_c* property, vkf_item_c* holder, const char* label,
                           vkf_value_c& value) const;
  uint64_t _replica_index_of_item(const xml_item_c* item) const;
  const char* _host_text(uint64_t host, const char* label) const;
  xml_item_c* _find_external() const;
  static xml_item_c* _external_child(xml_item_c* external, int32_t object_id);

  uint32_t _config_mode = 1;
  uint32_t _product = 4;
  uint32_t _application = 13;
  uint8_t _assured_recovery = 0;
  mutable std::mutex _key_lock;
  mutable bool _key_taken = false;  // _key holds the derived or the set key
  mutable unsigned char _key[key_size] = {};
  host_index_tree_c* _hosts;
  ptr_list_ct<conf_c> _generic_objects{true};
  single_writer_multi_reader_c _lock;
  uint8_t _is_group = 0;
  single_writer_multi_reader_c _group_lock;
};
