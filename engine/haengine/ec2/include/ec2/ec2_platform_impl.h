// Amazon EC2 as a unified virtual platform: CreateVirtualPlatform's object for
// type 4. Machines are instances named by their ids, disks EBS volumes or
// snapshot lists, networks the account's subnets, the appliance the engine's
// own instance. Everything that reaches EC2 goes through the platform's one
// repository, which the objects it hands out share.
//
//   ec2_platform_env_s env{&accounts, &book};
//   ec2_platform_env_scope_c installed(env);
//   add_ec2_platform(makers);
//   uni_virtual_platform_c ec2(CreateVirtualPlatform(virtualization::platform_ec2, conn));
#pragma once
#include <string>
#include <vector>

#include "ec2/ec2_vm_impl.h"
#include "utl/installed.h"
#include "virtual_platform/unified_virtual.h"
#include "virtual_platform/virtual_platform_factory.h"

class cloud_account_mng_c;
class ec2_instance_attachment_mng_c;

// What the maker builds a platform's repository over: the cloud accounts and
// the process's attachment book. Without both, no EC2 platform is made.
struct ec2_platform_env_s {
  cloud_account_mng_c* accounts = nullptr;
  ec2_instance_attachment_mng_c* book = nullptr;
};
ec2_platform_env_s& ec2_platform_env();
using ec2_platform_env_scope_c = installed_scope_ct<ec2_platform_env_s>;

namespace virtualization::unified_virtual {

class ec2_vd_object_impl_c : public virtual_object_impl_c {
 public:
  explicit ec2_vd_object_impl_c(std::u16string id) : _id(std::move(id)) {}
  std::u16string get_id() override { return _id; }
  int32_t get_object_type() override { return object_disk; }

 private:
  std::u16string _id;
};

class ec2_virt_network_impl_c : public virtual_object_impl_c {
 public:
  ec2_virt_network_impl_c(std::u16string id, std::u16string cidr) : _id(std::move(id)), _cidr(std::move(cidr)) {}
  std::u16string get_id() override { return _id; }
  std::u16string get_name() override { return _cidr; }
  int32_t get_object_type() override { return object_network; }

 private:
  std::u16string _id, _cidr;
};

class ec2_platform_impl_c : public virtual_platform_impl_c {
 public:
  static constexpr const char16_t* zero_guid = u"00000000-0000-0000-0000-000000000000";

  ec2_platform_impl_c(const virtual_platform_conn_s& conn, std::unique_ptr<ec2_repository_c> repository);
  ~ec2_platform_impl_c() override;
  static bool is_dummy_name(const std::u16string& name);

  int32_t get_platform_type() override { return platform_ec2; }
  bool is_uefi_supported(const std::u16string&) override { return false; }
  std::string get_version() override { return "0.0.0"; }
  void get_virtual_networks(const std::u16string& host, std::vector<virtual_object_impl_c*>& out) override;
  virtual_object_impl_c* create_internal_virtual_network(const std::u16string&, const std::u16string&) override {
    return nullptr;
  }
  bool delete_internal_virtual_network(virtual_object_impl_c*) override { return true; }
  virtual_machine_impl_c* create_vm(const vm_create_params_s& params) override;
  virtual_machine_impl_c* get_vm(const std::u16string& name) override;
  virtual_machine_impl_c* register_vm(const std::u16string& name, const vm_register_params_s& params) override;
  bool unregister_vm(virtual_machine_impl_c* vm) override;
  virtual_machine_impl_c* get_appliance_by_ip(const std::u16string& address) override;
  bool is_vm_registered(const std::u16string& name) override;
  // The replica check of the settings (flag: the full one).
  bool is_file_existed(const std::u16string& name, const std::u16string& storage, bool flag) override;
  // The instance's state name.
  bool check_vm_state(const std::u16string& name, std::u16string& state, bool wait) override;
  virtual_object_impl_c* create_disk(const vdisk_create_params_s& params) override;
  virtual_object_impl_c* get_disk(const std::u16string& id) override { return new ec2_vd_object_impl_c(id); }
  bool is_same_disk(virtual_object_impl_c* a, virtual_object_impl_c* b) override;
  bool destroy_disk(virtual_object_impl_c* disk, const vdisk_create_params_s& params) override;
  using virtual_platform_impl_c::get_obj_list;
  // Nothing to list; the list untouched.
  int32_t get_obj_list(int32_t, const std::u16string&, std::vector<virtual_object_impl_c*>&,
                       const std::u16string&) override {
    return 0;
  }
  bool is_existed(p2v_object_impl_c* descriptor) override;
  bool host_ha_info(p2v::host_ha_info_s& info, const p2v_platform_info_s& settings) override;
  bool delete_datastore_file(const std::u16string&, const std::u16string&) override { return true; }
  bool copy_file_to_datastore(const std::u16string&, const std::u16string&) override { return true; }
  std::u16string get_host_system_id(const std::u16string&) override { return {}; }
  bool save_driver_info(const vm_init_info_s& info) override;
  bool inject_drivers(const vm_update_request_s& request) override;
  bool validate_snapshot_on_vm(const std::u16string& snapshot, const std::u16string& vm, std::u16string& out) override;

  ec2_repository_c& repository() { return *_ref->repository; }

 private:
  void _fail(const char* id, const std::vector<std::string>& params);
  ec2_repository_ref _ref;
};

}  // namespace virtualization::unified_virtual

// The platform over the installed environment's accounts and book; null
// (traced) without them.
virtualization::virtual_platform_impl_c* make_ec2_platform(const virtual_platform_conn_s& conn);
void add_ec2_platform(virtual_platform_makers_c& makers);
