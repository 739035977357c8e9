// The VMware objects of the unified interface: what the platform and machine
// objects hand to the full-system controllers and take back from them.
//
//   esx_snapshot_object_impl_c snap(u"2", vm);   // reads the tree once
//   snap.get_name(); snap.disk_images(files);
#pragma once
#include <string>
#include <vector>

#include "virtual_platform/unified_virtual.h"
#include "vmware/esx_basic.h"
#include "vmware/virtual_machine.h"

// One snapshot of a machine as it was when the object was built: the node of
// that id with its subtree, empty when the machine has none of that id.
class esx_snapshot_object_impl_c : public virtualization::snapshot_object_impl_c {
 public:
  esx_snapshot_object_impl_c(const std::u16string& snapshot_id, const virtual_machine_c& vm);
  std::u16string get_id() override { return _details.id; }
  std::u16string get_name() override { return _details.name; }
  std::u16string get_creation_time() override { return _details.create_time; }
  void disk_images(std::vector<std::u16string>& out) override;
  const csnapshot_tree& details() const { return _details; }

 private:
  csnapshot_tree _details;
  virtual_machine_c _vm;
};

// One virtual disk file, named by its datastore path.
class esx_disk_object_impl_c : public virtualization::virtual_object_impl_c {
 public:
  explicit esx_disk_object_impl_c(std::u16string path) : _path(std::move(path)) {}
  std::u16string get_id() override { return _path; }
  int32_t get_object_type() override { return virtualization::object_disk; }

 private:
  std::u16string _path;
};

// One network of a host; its id is its first port group, empty without one.
class esx_vn_object_impl_c : public virtualization::virtual_object_impl_c {
 public:
  explicit esx_vn_object_impl_c(virtual_network_s network) : _network(std::move(network)) {}
  std::u16string get_id() override { return _network.port_groups.empty() ? std::u16string() : _network.port_groups[0]; }
  int32_t get_object_type() override { return virtualization::object_network; }
  const virtual_network_s& network() const { return _network; }

 private:
  virtual_network_s _network;
};

// Disk file names in the order callers compare them: by UTF-16 code units, a
// prefix before what extends it.
void sort_disk_images(std::vector<std::u16string>& images);
