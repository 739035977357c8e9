// A share that belongs to a failover-cluster group: read from the cluster on
// the master, recreated in the replica cluster's group with the resource
// that carries it. Three forms, by the host's version: a "File Share"
// resource per share (kind 3), the share subkeys of a group's "File Server"
// (kind 6), and on Windows Server 2012 and later also the scoped share of
// the group's network name.
//
//   cluster_shared_folder_c s("10.0.0.5");          // the group's address
//   if (s.get_share_info_by_registry(file_server, 0, &more)) s.to_xml(item);
//   ...
//   s.from_xml(item); s.type = local_kind; s.add_share();
//
// The cluster wrappers' error lines of its operations go to errors().
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ms_cluster/ms_cluster_utl.h"
#include "network_services/shares.h"
#include "utl/string_list.h"

class cluster_shared_folder_c : public shared_folder_c {
 public:
  explicit cluster_shared_folder_c(const char* group_ip);
  ~cluster_shared_folder_c() override;
  cluster_shared_folder_c(const cluster_shared_folder_c&) = delete;
  cluster_shared_folder_c& operator=(const cluster_shared_folder_c&) = delete;

  // The cluster share kind a host of that version uses: 6 ("File Server")
  // from Windows Server 2008 on, else 3 ("File Share").
  static uint32_t local_kind(int32_t os_ver);

  bool get_share_info(const char16_t* name) override;
  bool get_share_info_by_handle(plat::clus::HRESOURCE resource) override;
  bool get_share_info_by_registry(plat::clus::HRESOURCE resource, uint32_t index, bool* more) override;
  bool set_share_info() override;
  bool add_share() override;
  bool remove_share() override;
  bool differ(const share_base_c& other) const override;
  bool to_xml(xml_item_c* item) const override;
  bool from_xml(const xml_item_c* item) override;
  // Leaves the resource name, the group's address and the three numbers.
  void clear() override;

  bool _set_share_properties(plat::clus::HRESOURCE resource, bool new_resource);

  const std::string& group_ip() const { return _group_ip; }
  ptr_string_list_c& errors() { return _errors; }

  std::string res_name;
  std::string common;    // Base64 of the common property list
  std::string registry;  // Base64 of the registry checkpoints
  std::string crypt;     // Base64 of the crypto checkpoints, never traced
  uint32_t hide_sub_dir_shares = 0;
  uint32_t share_sub_dirs = 0;
  uint32_t cluster_share_type = 0;  // 3 or 6 as read; 0 not yet

 private:
  bool _load_dacl_bytes(const std::string& bytes);
  const std::string _group_ip;
  ptr_string_list_c _errors{true};
};

// The shares the cluster look-up reads for a group (ms_cluster_c::
// get_res_prop_list2): each read share is kept with this host's share kind.
//
//   cluster_share_list_c list;
//   bool all_read = true;
//   if (cluster.get_res_prop_list2("10.0.0.5", kind, &list, &all_read)) ... list.shares ...
class cluster_share_list_c : public cluster_share_list_i {
 public:
  bool add_by_registry(const char* address, plat::clus::HRESOURCE resource, uint32_t index, bool* more) override;
  bool add_by_handle(const char* address, plat::clus::HRESOURCE resource) override;
  bool add_by_name(const char* address, const char16_t* name) override;

  std::vector<std::unique_ptr<cluster_shared_folder_c>> shares;

 private:
  bool _keep(std::unique_ptr<cluster_shared_folder_c> share, bool read);
};
