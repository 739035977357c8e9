// The host's failover cluster as the rest of the engine reaches it: whether
// the host is a node, the groups it owns, the group of an address with its
// network names, databases and resources, and the moves of a switch-over. The
// program installs one (service/engine_env.h). Each call works through a
// short-lived ms_cluster_utl_c (ms_cluster_utl.h, over the cluster API of
// platform/cluster.h) and keeps nothing but its error lines and the rename
// flag of the last takeover_network.
//
//   ms_cluster_c* cluster = engine_env().cluster.load();
//   std::vector<std::string> names;
//   if (cluster && cluster->is_cluster() && cluster->get_network_name_by_ip("10.0.0.5", &names)) ...
//   for (const std::string& line : cluster->take_errors()) ...   // "Cluster Error <n>: ..."
//
// The error list is bounded (error_lines, the oldest kept; then one line
// saying how many were dropped). Any thread may call; the error list has its
// own lock. Operations are virtual so that tests can stand a cluster in.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class cluster_share_list_i;
class ms_cluster_monitor_c;
class ptr_string_list_c;

class ms_cluster_c {
 public:
  // Resource type numbers (ms_cluster_utl_c::res_type_e).
  static constexpr int resource_physical_disk = 0, resource_ip_address = 1, resource_network_name = 2;
  enum db_type_e { db_sql_server = 0, db_exchange = 1 };
  static constexpr size_t error_lines = 256;

  virtual ~ms_cluster_c() = default;
  virtual bool is_cluster();
  // The local cluster opens.
  virtual bool is_cluster_running();
  // Whether the group that owns the address (its name into *group) is ready
  // here, as the cluster monitor keeps it; false without a monitor.
  virtual bool is_group_ready(const char* ip, std::string* group);
  // The monitor the repository runs on a cluster node (null: none).
  void set_monitor(ms_cluster_monitor_c* monitor) { _monitor.store(monitor); }

  virtual bool is_resource_ip(const char* resource);
  // The groups this node owns.
  virtual bool get_group_list(std::vector<std::string>* groups);
  virtual bool get_group_name_by_ip(const char* ip, std::string* group);
  // The drive roots of the group's disk resources that are online (a disk
  // offline is no drive of any node); false when the group cannot be walked.
  virtual bool get_online_disk_roots(const char* group, std::vector<std::string>* roots);
  // The values of the group's resources of one type (resource_ip_address:
  // their addresses, resource_network_name: their names, resource_physical_disk:
  // the drive roots); the group named by one of its addresses or by its
  // network name. False when no group has it.
  virtual bool get_res_prop_list(const char* group, int kind, std::vector<std::string>* values);
  // The clustered shares of the address's group (type 3 or 6) into the
  // caller's list; *all_read false when one could not be read. False, and
  // no walk, when no group has the address.
  virtual bool get_res_prop_list2(const char* ip, int type_index, cluster_share_list_i* shares, bool* all_read);
  // The first network name of the address's group that depends on the
  // address; none found: true with nothing appended.
  virtual bool get_network_name_by_ip(const char* ip, std::vector<std::string>* names);
  virtual bool get_first_network_name_by_ip(const char* ip, std::string* name);
  virtual bool check_network_name_by_ip(const char* ip, const char* name);
  // The group's resources that are not online.
  virtual bool get_offline_resources(const char* group, std::vector<std::string>* names);
  virtual bool is_resource_online(const char* resource);
  virtual bool is_db_online(const char* ip, int db_type);
  virtual bool is_db_online_by_name(const char* network_name);
  virtual bool get_db_instance_name(const char* ip, int db_type, std::string* instance);
  virtual bool is_group_online(const char* group);
  virtual bool remove_resource(const char* resource);
  // Brings the network resources of the address's group online here (up) or
  // takes them offline, the first dependent network name renamed to new_name
  // when given. *changed (and name_changed()): whether a name changed.
  virtual bool takeover_network(bool* changed, const char* ip, bool up, const char* new_name);
  virtual bool takeover_rest(const char* ip, bool up, bool assured_recovery);
  virtual bool online_offline_resources(const char* ip, int kind);
  virtual bool online_offline_resources(const char* ip);
  virtual bool set_auto_DNS_registration(const char* ip, bool flag);
  using node_addresses_t = std::vector<std::pair<std::string, std::vector<std::string>>>;
  virtual bool get_ip_list_of_other_nodes(node_addresses_t* nodes);
  bool name_changed() const { return _name_changed; }

  // The error lines gathered since the last call, oldest first.
  virtual std::vector<std::string> take_errors();

 protected:
  // A facade operation a stand-in does not offer: a line, and false.
  bool _not_offered(const char* what);
  void _add_error(std::string line);
  // Moves a worker's lines into the bounded list.
  void _take(ptr_string_list_c& lines);
  template <class F>
  bool _with_worker(F&& f);

 private:
  std::mutex _errors_lock;
  std::deque<std::string> _errors;
  uint64_t _dropped = 0;
  bool _name_changed = false;
  std::atomic<ms_cluster_monitor_c*> _monitor{nullptr};
};
