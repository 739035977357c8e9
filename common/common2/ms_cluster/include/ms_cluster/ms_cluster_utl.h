// The failover-cluster resource wrappers the cluster-name replacement uses:
// finding a resource by a private property, and moving one online or offline
// with the wait for it. Failure texts go to the list given at construction.
//
//   ptr_string_list_c messages;
//   ms_cluster_utl_c clu(messages);
//   plat::clus::HRESOURCE ip = clu._open_resource("10.0.0.5");   // close it
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/cluster.h"

class ptr_string_list_c;

class ms_cluster_utl_c {
 public:
  // Type indexes: the resource type and the private property that names it.
  enum res_type_e { res_ip_address = 0, res_network_name = 1, res_file_server = 2, res_physical_disk = 3 };
  static const char* type_name(int index);
  static const char* name_property(int index);

  explicit ms_cluster_utl_c(ptr_string_list_c& messages) : _messages(messages) {}

  // The IP Address resource whose "Address" is address; null after recording
  // "Cannot find resource %s with value %s in cluster groups".
  plat::clus::HRESOURCE _open_resource(const char* address);
  // The resource of that type in the group whose name property is value.
  plat::clus::HRESOURCE _find_resource(const char* group, int type_index, const char* value);
  // Brings the resource online or offline and, with wait, waits until it is.
  bool _online_offline_resource(plat::clus::HRESOURCE resource, bool online, bool wait);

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
  // How long a move may stay pending.
  static constexpr int wait_limit_ms = 300000;

 private:
  void _record(const std::string& text);
  plat::clus::HRESOURCE _find(const char* group, int type_index, const char* value);

  ptr_string_list_c& _messages;
};
