// The failover-cluster wrappers over the cluster API of platform/cluster.h:
// whether the host is a node, the cluster's nodes, networks and interfaces,
// its disks and their drive roots, the groups and resources of an address
// with their properties, state queries and waits, and the state changes and
// takeover of a group. A working object lives for one call or a few; failure
// texts go to the list given at construction as "Cluster Error <last error>: ...".
//
//   ptr_string_list_c messages;
//   ms_cluster_utl_c clu(messages);
//   std::string group;
//   if (clu.get_group_name_by_ip("10.0.0.5", &group)) ...
//
// Results are appended to the caller's outputs. Every handle an operation
// opens is closed before it returns, except one it returns. Names of 256
// characters or more are refused before any cluster call (the API's buffers
// hold 256). Waits poll once a second on the one clock (platform/clock.h) and
// hold no lock of the cluster's database while they sleep.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/cluster.h"

class ptr_string_list_c;
class utl_stream_c;
class xml_item_c;

// The caller's list that get_res_prop_list2 fills with a group's clustered
// shares: it makes each share (a kind of the network services, which this
// library cannot make) for the group's address, lets it read itself by one
// of three roads, keeps and owns it when it was read, and drops it when not.
class cluster_share_list_i {
 public:
  virtual ~cluster_share_list_i() = default;
  // The share of that index of a "File Server" resource; more as the share's
  // own read leaves it. False: none read at that index.
  virtual bool add_by_registry(const char* address, plat::clus::HRESOURCE resource, uint32_t index, bool* more) = 0;
  // The share a "File Share" resource carries.
  virtual bool add_by_handle(const char* address, plat::clus::HRESOURCE resource) = 0;
  // The share of that name (a share of the group's network name).
  virtual bool add_by_name(const char* address, const char16_t* name) = 0;
};

class ms_cluster_utl_c {
 public:
  // Type numbers: the resource type and the private property that holds a
  // resource's key value (none for 5 and 6); 7 is any other type.
  enum res_type_e {
    res_physical_disk = 0,
    res_ip_address = 1,
    res_network_name = 2,
    res_file_share = 3,
    res_generic_application = 4,
    res_generic_service = 5,
    res_file_server = 6,
    res_other = 7
  };
  enum db_type_e { db_sql_server = 0, db_exchange = 1 };
  static const char* type_name(int index);
  static const char* name_property(int index);
  // Names as long as this or longer are refused.
  static constexpr size_t name_limit = 256;

  explicit ms_cluster_utl_c(ptr_string_list_c& messages) : _messages(messages) {}
  bool name_changed() const { return _name_changed; }

  // ---- access, nodes, networks, interfaces
  // "ClusSvc" installed with automatic start (whatever its state); false in disk run mode.
  static bool is_cluster();
  // Not in disk run mode, and the cluster opens under the computer's name.
  static bool is_cluster_running();
  bool get_cluster_info(std::string* name, std::string* version);
  bool get_cluster_network_list(std::vector<std::string>* names);
  bool get_cluster_network_info(const char* network, std::string* description, std::string* address,
                                std::string* mask, std::string* role);
  bool get_cluster_nic_list(const char* network, std::vector<std::string>* names);
  bool get_cluster_nic_info(const char* nic, std::string* network, std::string* address, std::string* description,
                            std::string* adapter);
  bool get_node_list(std::vector<std::string>* names);
  bool get_node_info(const char* node, std::string* description, std::string* version);
  bool get_node_nics(const char* node, std::vector<std::string>* names);
  // One entry per other node with the addresses of its interfaces that are up.
  using node_addresses_t = std::vector<std::pair<std::string, std::vector<std::string>>>;
  bool get_ip_list_of_other_nodes(node_addresses_t* nodes);
  static const char* role_text(uint32_t role);

  // ---- disks
  static bool _is_disk_resource(const std::string& type);
  static bool get_disk_list(plat::clus::HRESOURCE r, std::vector<std::string>* roots);
  bool get_disk_list(const char* resource, std::vector<std::string>* roots);
  static bool _get_physical_disk_list(plat::clus::HRESOURCE r, std::vector<std::string>* roots);
  static bool _get_volume_manager_disk_list(plat::clus::HRESOURCE r, std::vector<std::string>* roots);
  // 40 tries 100 ms apart.
  static bool is_disk_available(char letter);
  // The drive roots of a disk information value list (bounded by its size).
  static bool partition_roots(std::string_view list, std::vector<std::string>* roots);
  // Whether a device lies inside the disk group's prefix.
  static bool device_in_group(const std::string& device, const std::string& prefix);

  // ---- look-ups
  static int get_resource_type_from_string(const char* type);
  // The IP Address resource whose "Address" is address (any case); null after
  // "Cannot find resource %s with value %s in cluster groups".
  plat::clus::HRESOURCE _open_resource(const char* address);
  // The resource of that type in the group whose key value (else its name) is value.
  plat::clus::HRESOURCE _find_resource(const char* group, int type_index, const char* value);
  // The Network Name resource whose "Name" is name; its resource name appended.
  plat::clus::HRESOURCE _find_network_name(const char* name, std::string* resource);
  bool get_group_name_by_ip(const char* address, std::string* group);
  bool get_group_res_list(const char* group, std::vector<std::string>* names);
  bool get_res_prop_list(const char* group, int type_index, std::vector<std::string>* values);
  static bool get_res_property(plat::clus::HRESOURCE r, int type_index, const char* name, std::string* value);
  // The same by resource name; false when the resource does not open.
  bool get_res_property(const char* resource, int type_index, const char* name, std::string* value);
  // The resource's type name appended; its type number (res_other when the
  // cluster or the resource does not open).
  int get_resource_type(const char* resource, std::string* type);
  bool get_db_instance_name(const char* address, int db_type, std::string* instance);
  bool get_first_network_name_by_ip(const char* address, std::string* name);
  bool check_network_name_by_ip(const char* address, const char* name);
  bool get_res_deps_list(const char* resource, std::vector<std::string>* out, bool by_type, int type_index);
  // The clustered shares of the group into the caller's list: type 3 ("File
  // Share") or 6 ("File Server"), by the host's version. all_read false when
  // one could not be read; true when the group walk completed.
  bool get_res_prop_list2(const char* address, const char* group, int type_index, cluster_share_list_i* shares,
                          bool* all_read);
  // A "File Server" resource's share subkeys read at most this many.
  static constexpr uint32_t max_shares_of_resource = 4096;
  // "RequireDNS" (1 or 0 after flag) on every Network Name of the address's
  // group; true when the walk ran, a resource that refuses reported and passed.
  bool set_auto_DNS_registration(const char* address, bool flag);

  // ---- states and waits
  static bool wait_pending_group(plat::clus::HGROUP g);
  static bool wait_pending_resource(plat::clus::HRESOURCE r, bool up);
  bool is_group_online(const char* group, std::string* owner);
  bool is_resource_online(const char* resource, std::string* node, std::string* group);
  static bool is_resource_online(plat::clus::HRESOURCE r);
  bool is_db_online(const char* address, int db_type);
  bool is_db_online_by_name(const char* network_name);
  bool get_group_list(std::vector<std::string>* groups, bool owned_here);

  // ---- state changes
  // Brings the resource online or offline ("StartServiceTimeout" attempts)
  // and, with wait, waits until it is.
  bool _online_offline_resource(plat::clus::HRESOURCE resource, bool online, bool wait);
  bool online_offline_resource(const char* resource, bool up, bool wait);
  bool online_offline_resources(const char* address, int type_index);
  bool online_offline_resources(const char* address);
  bool remove_resource(const char* resource);
  bool takeover_network(const char* address, bool up, const char* new_name);
  bool takeover_rest(const char* address, bool up, bool assured_recovery);

  // A resource's name, its type name and one private string property ("" when absent).
  static bool resource_name(plat::clus::HRESOURCE r, std::string* name);
  static bool resource_type(plat::clus::HRESOURCE r, std::string* type);
  static bool private_property(plat::clus::HRESOURCE r, const char* name, std::string* value);
  // Names of the group's resources, of those a resource depends on
  // (CLUSTER_RESOURCE_ENUM_DEPENDS) or of those that depend on it (_PROVIDES);
  // entries too long for a name are skipped. False when the enumeration
  // cannot be opened (the last error says why).
  static bool group_resources(plat::clus::HGROUP g, std::vector<std::string>* names);
  static bool resource_links(plat::clus::HRESOURCE r, uint32_t kind, std::vector<std::string>* names);

  // ---- file-share resources (the clustered shares' cluster side)
  // The share resource of kind res_file_share or res_file_server in the
  // group: one of that name already there is returned; a name taken in
  // another group gets the suffix "_zk". Null on failure.
  plat::clus::HRESOURCE create_share_resource(const char* group, const char* resource, int kind);
  // The private properties of a "File Share" resource, appended or set where
  // found; security receives the descriptor's bytes. Always true.
  bool get_share_private_properties(plat::clus::HRESOURCE r, std::string* resource, std::string* share,
                                    std::string* path, std::string* remark, uint32_t* hide_sub_dir_shares,
                                    uint32_t* is_dfs_root, uint32_t* max_users, uint32_t* share_sub_dirs,
                                    std::string* security);
  // "File Share" form: the share's private property list.
  bool set_share_private_properties(plat::clus::HRESOURCE r, const char* share, const char* path,
                                    const char* remark, uint32_t hide_sub_dir_shares, uint32_t is_dfs_root,
                                    uint32_t max_users, uint32_t share_sub_dirs, const void* sd, uint32_t sd_length);
  // "File Server" form: the share's subkey of the resource's "Parameters" key.
  bool set_share_private_properties(plat::clus::HRESOURCE r, const char* share, const char* path,
                                    const char* remark, uint32_t max_users, uint32_t share_flags, const void* sd,
                                    uint32_t sd_length);
  // The scoped share of the network name, continuously available whatever
  // the flags were.
  bool set_share_private_properties_on_win2012(const char* network_name, const char* share, const char* path,
                                               const char* remark, uint32_t max_users, uint32_t share_flags,
                                               const void* sd, uint32_t sd_length, bool new_resource);
  // kind: "Common", "Private", "Crypt" or "Registry" (any case). The list as
  // Base64 appended to out (nothing when empty; true also when the cluster
  // does not answer); the Base64 of such a list sent back to the resource.
  // The bytes are never traced: crypto checkpoints stay as the cluster gave them.
  bool get_share_properties(plat::clus::HRESOURCE r, const char* kind, utl_stream_c& out);
  bool set_share_properties(plat::clus::HRESOURCE r, const char* kind, const char* base64);
  // The group's "Network Name" resource that depends on the "IP Address" of address.
  plat::clus::HRESOURCE get_dependable_res(const char* group, const char* address);
  // The group's disk resource that holds the drive letter.
  plat::clus::HRESOURCE _find_disk_resource(const char* group, char letter);
  // A new "Dependencies" element (not linked to item) with one "Dependency"
  // per resource r depends on; null without any, or when item carries no
  // "scenario_ip".
  static xml_item_c* _resource_dependencies_to_xml(plat::clus::HRESOURCE r, const xml_item_c* item);

 private:
  void _on_cluster_error(const std::string& text);
  void _record(const std::string& text) { _on_cluster_error(text); }
  // The cluster the host is a node of; null, reported, when there is none.
  plat::clus::HCLUSTER _open_cluster();
  plat::clus::HRESOURCE _find(const char* group, int type_index, const char* value);
  bool _change_group_state(const char* address, const char* new_name, bool up, bool network_only,
                           bool assured_recovery);
  bool _change_resource_state(plat::clus::HRESOURCE r, const std::string& address, const char* new_name, bool up,
                              bool network_only);
  bool _check_res_deps_list(plat::clus::HRESOURCE r, const std::string& address);
  bool _check_for_physical_disk_dependencies(plat::clus::HRESOURCE r);

  ptr_string_list_c& _messages;
  bool _name_changed = false;
};
