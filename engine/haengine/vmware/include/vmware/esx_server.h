// The server implementation for a single ESX host: its first datacenter and
// host read once, disks made with the host's virtual-disk manager in folders
// made when missing, pools under the host's root pool.
//
//   esx_n::esx_server_impl_c esx(&vim);
//   std::u16string disk = esx.create_vmdk(u"ha-datacenter", u"", u"datastore-1", u"vm1/disk0.vmdk", 10240, true);
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vmware/esx_basic.h"
#include "vmware/server_impl.h"

namespace esx_n {

class esx_server_impl_c : public server_impl_c {
 public:
  static constexpr const char16_t* root_pool = u"ha-root-pool";

  // Reads the first host's information when given a session.
  explicit esx_server_impl_c(vim_c* vim);

  // The path is inside the datastore ("folder/name.vmdk"); the datastore's
  // path of the disk made, or empty.
  std::u16string create_vmdk(const std::u16string& dc_id, const std::u16string& appliance_ip,
                             const std::u16string& datastore_id, const std::u16string& path, uint64_t size_mb,
                             bool thin) override;
  // The given pool's children, the host's root pool's when none is given.
  std::vector<resource_pool_s> get_resource_pool(const std::u16string& id, const std::u16string& type) override;
  std::u16string get_host_name() override { return _host.name; }
  // A single host is not browsed here.
  bool get_child_objects(const managed_object_s&, std::vector<managed_object_s>&) override { return false; }
  std::u16string get_appliance_by_ip(const std::u16string& ip, bool want_path) override;

 private:
  bool _init();
  // The disk's folder made unless there; false with the lines.
  bool _make_folder(zktr_entry_c& zktr, const std::u16string& datastore_id, const std::u16string& folder,
                    ns1__ManagedObjectReference& datacenter);

  host_system_info_s _host;
};

}  // namespace esx_n
