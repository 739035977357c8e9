// The server implementation for a vCenter Server: the inventory read one
// level at a time, resource pools under clusters and compute resources, and
// disks made and deleted through the appliance machine (the machine this
// engine runs in), with the real path a vSAN datastore gives a new disk.
//
//   esx_n::vc_server_impl_c vc(&vim);
//   std::vector<managed_object_s> children;
//   vc.get_child_objects({.name = u"DC1/host"}, children);
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vmware/appliance_cache.h"
#include "vmware/server_impl.h"

namespace esx_n {

// A name as one level of an inventory path: "/" as "%2f", so a name cannot
// walk into another folder (the server sends "%" already escaped).
std::u16string inventory_path_name(const std::u16string& name);

// Children read from one query's reply, at most; the rest are left out.
constexpr size_t max_children = 4096;

// The named children of a one-level query's reply, without ids: the root
// itself, objects without properties and unnamed ones left out; has-child
// from "childEntity", "hostFolder", or a cluster's "host".
std::vector<managed_object_s> child_records(const std::vector<ns1__ObjectContent*>& reply,
                                            const ns1__ManagedObjectReference& root);

class vc_server_impl_c : public server_impl_c {
 public:

  explicit vc_server_impl_c(vim_c* vim) { _vim = vim; }

  std::u16string create_vmdk(const std::u16string& dc_id, const std::u16string& appliance_ip,
                             const std::u16string& datastore_id, const std::u16string& path, uint64_t size_mb,
                             bool thin) override;
  // With the virtual-disk manager first, else through the appliance machine.
  bool remove_vmdk(const std::u16string& dc_id, const std::u16string& appliance_ip,
                   const std::u16string& disk_path) override;
  std::vector<resource_pool_s> get_resource_pool(const std::u16string& id, const std::u16string& type) override;
  std::u16string get_host_name() override { return {}; }
  // The parent's name is its inventory path; folders, datacenters, clusters
  // and compute resources below it are appended, in that order.
  bool get_child_objects(const managed_object_s& parent, std::vector<managed_object_s>& result) override;
  std::u16string get_appliance_by_ip(const std::u16string& ip, bool want_path) override;

 private:
  bool _get_object(const managed_object_s& parent, const std::u16string& wanted,
                   std::vector<managed_object_s>& result);
};

}  // namespace esx_n
