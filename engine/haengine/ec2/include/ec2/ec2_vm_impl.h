// The EC2 machines of the unified interface: the replica instance (every
// operation a request of the platform's repository) and the dummy machine
// that only owns snapshots of a restore point (its disks and power a record
// in the object). A disk name holding "snap-" is a list of EBS snapshot ids,
// any other a volume id; the mapping file of the repository's data folder
// says which volume stands for a snapshot. A snapshot of a machine is one
// EBS snapshot per volume, named by their ids joined with ",".
//
//   uni_virtual_machine_c vm(platform.get_vm(u"i-0abc"));
//   uni_vm_snapshot_c s = vm.create_snapshot({u"nightly"});
//   vm.revert_to_snapshot(s, false);   // volumes from the snapshots swapped in
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "virtual_platform/unified_virtual.h"

class ec2_repository_c;

// The platform's repository as its objects share it: the platform empties it
// when it goes, and an object used after that answers its failure.
struct ec2_repository_ref_s {
  std::unique_ptr<ec2_repository_c> repository;
};
using ec2_repository_ref = std::shared_ptr<ec2_repository_ref_s>;

// The disk-name rules: "snap-" anywhere (case kept) is a snapshot list; the
// list's ids split at "," without empty parts.
bool ec2_is_snapshot_name(const std::u16string& name);
std::vector<std::u16string> ec2_split_snapshot_ids(const std::u16string& name);

namespace virtualization::unified_virtual {

class ec2_snapshot_object_impl_c : public snapshot_object_impl_c {
 public:
  static constexpr const char* time_tail = ".123456-123";
  ec2_snapshot_object_impl_c(std::u16string name, ec2_repository_ref repository)
      : _name(std::move(name)), _ref(std::move(repository)) {}
  std::u16string get_id() override { return _name; }
  // Now, as "%Y%m%d%H%M%S" and the fixed tail.
  std::u16string get_creation_time() override;
  // The snapshot ids, each replaced by the volume the mapping gives for it.
  void disk_images(std::vector<std::u16string>& out) override;

 private:
  std::u16string _name;
  ec2_repository_ref _ref;
};

// What both machines share: the repository, the snapshot-set operations and
// the mapping-aware attach.
class ec2_vm_base_c : public virtual_machine_impl_c {
 public:
  ec2_vm_base_c(std::string id, ec2_repository_ref repository) : _id(std::move(id)), _ref(std::move(repository)) {}
  std::u16string get_id() override;
  std::map<std::u16string, property_value> get_properties() override { return {}; }
  bool set_cpu_core(int32_t) override { return true; }
  int32_t get_cpu_core() override { return 1; }
  bool set_memory_size(int64_t) override { return true; }
  int64_t get_memory_size() override { return 1024; }
  int32_t get_free_disk_num() override;
  bool config_vm(const vm_settings_s& settings) override;
  bool connect_to_virtual_network(virtual_object_impl_c*, const vm_nic_setting_s&) override { return true; }
  bool disconnect_from_virtual_network(virtual_object_impl_c*) override { return true; }
  bool disconnect_from_all_virtual_networks() override { return true; }
  bool attach_cdrom(const std::u16string&) override { return true; }
  bool detach_all_cdroms() override { return true; }
  bool attach_integration_tools_cdrom() override { return true; }
  bool attach_disk(virtual_object_impl_c* disk, bool flag) override;
  bool attach_multi_disks(const std::map<std::u16string, bool>& disks) override;
  bool detach_disk(virtual_object_impl_c* disk) override;
  bool detach_multi_disks(const std::list<virtual_object_impl_c*>& disks) override;
  snapshot_object_impl_c* create_snapshot(const snapshot_settings_s& settings) override;
  snapshot_object_impl_c* get_snapshot(const std::u16string& name) override;
  bool destroy_snapshot(snapshot_object_impl_c* snapshot, bool keep_volumes) override;

  virtual bool _attach_disk(const std::u16string& name, bool flag) = 0;
  virtual bool _detach_name(const std::u16string& name) = 0;

 protected:
  // The repository, or null (traced) once the platform is gone.
  ec2_repository_c* repo(const char* operation);
  // The volume for a snapshot id (mapped, else made, recorded and saved);
  // a volume id as it is. Empty with ER04909.
  std::u16string _volume_for(ec2_repository_c& r, const std::u16string& name, bool flag);
  void _fail(const char* id, const std::vector<std::string>& params);
  virtual bool _is_dummy() const { return false; }

  std::string _id;
  ec2_repository_ref _ref;
};

class ec2_vm_impl_c : public ec2_vm_base_c {
 public:
  using ec2_vm_base_c::ec2_vm_base_c;
  bool destroy() override;
  bool rename(const std::u16string& name) override;
  void disk_images(std::vector<std::u16string>& out) override;
  bool is_running() override;
  bool is_stopped() override;
  bool power_off(bool hard, bool wait) override;
  bool power_on() override;
  bool rename_snapshot(snapshot_object_impl_c*, const std::u16string&) override { return false; }
  bool revert_to_snapshot(snapshot_object_impl_c* snapshot, bool keep_replaced) override;
  bool is_alive(bool* stop) override;

  bool _attach_disk(const std::u16string& name, bool flag) override;
  bool _detach_disk(const std::u16string& name, bool remove);
  bool _detach_name(const std::u16string& name) override { return _detach_disk(name, false); }
};

class ec2_vm_for_snapshot_impl_c : public ec2_vm_base_c {
 public:
  static constexpr const char* dummy_name = "_dummy_ec2_vm_{24030855-EA2F-45ba-8818-0C2BDF5A8873}";
  using ec2_vm_base_c::ec2_vm_base_c;
  bool destroy() override { return true; }
  bool rename(const std::u16string&) override { return true; }
  void disk_images(std::vector<std::u16string>& out) override;
  bool is_running() override { return _powered; }
  bool is_stopped() override { return !_powered; }
  bool power_off(bool, bool) override {
    _powered = false;
    return true;
  }
  bool power_on() override {
    _powered = true;
    return true;
  }
  bool rename_snapshot(snapshot_object_impl_c*, const std::u16string&) override { return true; }
  bool revert_to_snapshot(snapshot_object_impl_c* snapshot, bool keep_replaced) override;
  bool is_alive(bool* stop) override {
    if (stop) *stop = false;
    return true;
  }

  bool _attach_disk(const std::u16string& name, bool flag) override;
  bool _detach_disk(const std::u16string& name);
  bool _detach_name(const std::u16string& name) override { return _detach_disk(name); }

 protected:
  bool _is_dummy() const override { return true; }

 private:
  std::vector<std::u16string> _disks;
  bool _powered = false;
};

}  // namespace virtualization::unified_virtual
