// The EC2 platform's slots over its repository, and its maker for type 4.
#include "ec2/ec2_platform_impl.h"

#include <strings.h>

#include "application_services/p2v_ha_info.h"
#include "ec2/cloud_account.h"
#include "ec2/ec2_repository.h"
#include "ec2/ec2_snapshot_volume.h"
#include "platform/utf.h"
#include "tlog/zktr.h"
#include "utl/message.h"

ec2_platform_env_s& ec2_platform_env() { return installed_ct<ec2_platform_env_s>::get(); }

namespace virtualization::unified_virtual {

namespace {

std::string utf8_name(const std::u16string& text) { return plat::utf16_to_utf8(text); }

// No machine by that name, asked of no one.
bool names_none(const std::u16string& name) { return name.empty() || name == ec2_platform_impl_c::zero_guid; }

}  // namespace

ec2_platform_impl_c::ec2_platform_impl_c(const virtual_platform_conn_s&, std::unique_ptr<ec2_repository_c> repository)
    : _ref(std::make_shared<ec2_repository_ref_s>()) {
  _ref->repository = std::move(repository);
}

ec2_platform_impl_c::~ec2_platform_impl_c() {
  // Objects still holding the reference answer their failure from now on.
  _ref->repository.reset();
}

bool ec2_platform_impl_c::is_dummy_name(const std::u16string& name) {
  return strcasecmp(utf8_name(name).c_str(), ec2_vm_for_snapshot_impl_c::dummy_name) == 0;
}

void ec2_platform_impl_c::_fail(const char* id, const std::vector<std::string>& params) {
  ZKTR_ENTRY("ec2_platform_impl_c::_fail");
  message_c m(id);
  for (const std::string& p : params) m << p.c_str();
  _last_error = plat::utf8_to_utf16(m.text());
  ZKTR_PRINT(TR_ERROR, "%s\n", m.text());
}

void ec2_platform_impl_c::get_virtual_networks(const std::u16string&, std::vector<virtual_object_impl_c*>& out) {
  ZKTR_ENTRY("ec2_platform_impl_c::get_virtual_networks");
  out.clear();
  std::map<std::string, std::string> subnets;
  std::string error;
  if (!repository().get_virtual_network_list(&subnets, false, &error)) return;
  for (const auto& [id, cidr] : subnets)
    out.push_back(new ec2_virt_network_impl_c(plat::utf8_to_utf16(id), plat::utf8_to_utf16(cidr)));
}

virtual_machine_impl_c* ec2_platform_impl_c::create_vm(const vm_create_params_s& params) {
  ZKTR_ENTRY("ec2_platform_impl_c::create_vm");
  if (params.purpose == 0) return new ec2_vm_for_snapshot_impl_c(ec2_vm_for_snapshot_impl_c::dummy_name, _ref);
  std::string document;
  if (!repository().get_instance_params(params, &document)) return nullptr;
  std::string id = repository().create_instance(document);
  if (id.empty()) {
    _fail("ER04900", {repository().last_error});
    return nullptr;
  }
  return new ec2_vm_impl_c(std::move(id), _ref);
}

virtual_machine_impl_c* ec2_platform_impl_c::get_vm(const std::u16string& name) {
  ZKTR_ENTRY("ec2_platform_impl_c::get_vm");
  if (is_dummy_name(name)) {
    ZKTR_PRINT(TR_DEBUG, "ec2 dummy vm used\n");
    return new ec2_vm_for_snapshot_impl_c(utf8_name(name), _ref);
  }
  return new ec2_vm_impl_c(utf8_name(name), _ref);
}

virtual_machine_impl_c* ec2_platform_impl_c::register_vm(const std::u16string& name, const vm_register_params_s&) {
  if (is_dummy_name(name)) return get_vm(name);
  return repository().if_instance_exist(utf8_name(name)) ? new ec2_vm_impl_c(utf8_name(name), _ref) : nullptr;
}

bool ec2_platform_impl_c::unregister_vm(virtual_machine_impl_c* vm) {
  ZKTR_ENTRY("ec2_platform_impl_c::unregister_vm");
  if (vm && is_dummy_name(vm->get_id())) ZKTR_PRINT(TR_DEBUG, "ec2 dummy vm used\n");
  return true;
}

virtual_machine_impl_c* ec2_platform_impl_c::get_appliance_by_ip(const std::u16string&) {
  return new ec2_vm_impl_c(repository().own_instance_id, _ref);
}

bool ec2_platform_impl_c::is_vm_registered(const std::u16string& name) {
  if (names_none(name)) return false;
  if (is_dummy_name(name)) return true;
  return repository().if_instance_exist(utf8_name(name));
}

bool ec2_platform_impl_c::is_file_existed(const std::u16string& name, const std::u16string&, bool flag) {
  if (names_none(name) || is_dummy_name(name)) return false;
  return repository().is_vm_validate(utf8_name(name), flag ? 1 : 0);
}

bool ec2_platform_impl_c::check_vm_state(const std::u16string& name, std::u16string& state, bool) {
  if (names_none(name) || is_dummy_name(name)) return false;
  return repository().get_live_instance_state(utf8_name(name), &state);
}

virtual_object_impl_c* ec2_platform_impl_c::create_disk(const vdisk_create_params_s& params) {
  ZKTR_ENTRY("ec2_platform_impl_c::create_disk");
  uint64_t gib = params.size_mb / 1024 + (params.size_mb % 1024 ? 1 : 0);
  if (gib == 0) gib = 1;
  // A size the request cannot carry is refused rather than cut.
  if (gib > UINT32_MAX) {
    _fail("ER04901", {"the size " + std::to_string(params.size_mb) + " MiB is too large"});
    return nullptr;
  }
  const std::string id = repository().create_volume(static_cast<uint32_t>(gib), nullptr, params.system_disk);
  if (id.empty()) {
    _fail("ER04901", {repository().last_error});
    return nullptr;
  }
  return new ec2_vd_object_impl_c(plat::utf8_to_utf16(id));
}

bool ec2_platform_impl_c::is_same_disk(virtual_object_impl_c* a, virtual_object_impl_c* b) {
  ZKTR_ENTRY("ec2_platform_impl_c::is_same_disk");
  if (!a || !b) return false;
  const std::u16string one = a->get_id(), two = b->get_id();
  ZKTR_PRINT(TR_DEBUG, "is_same_disk %s %s\n", utf8_name(one).c_str(), utf8_name(two).c_str());
  if (!repository().data_folder.empty()) {
    ec2_snapshot_volume_info_mng_c mapping(repository().data_folder);
    for (const ec2_snapshot_volume_record& rec : mapping.load_snapshot_volume_info().records)
      if ((rec.snapshot_id == one && rec.volume_id == two) || (rec.snapshot_id == two && rec.volume_id == one))
        return true;
  }
  return one == two;
}

bool ec2_platform_impl_c::destroy_disk(virtual_object_impl_c* disk, const vdisk_create_params_s&) {
  if (!disk) return false;
  const std::string name = utf8_name(disk->get_id());
  if (name.compare(0, 5, "snap-") == 0) return repository().destroy_snapshot(name, false);
  const bool ok = repository().remove_volume(name);
  if (!ok) _fail("ER04902", {name, repository().last_error});
  return ok;
}

bool ec2_platform_impl_c::is_existed(p2v_object_impl_c* descriptor) {
  if (!descriptor) return false;
  const std::u16string name = descriptor->get_id();
  switch (descriptor->get_object_type()) {
    case object_disk:
      return repository().if_p2v_disk_exist(utf8_name(name));
    case object_vm:
      if (names_none(name) || is_dummy_name(name)) return false;
      return repository().if_instance_exist(utf8_name(name));
    default:
      return false;
  }
}

bool ec2_platform_impl_c::host_ha_info(p2v::host_ha_info_s& info, const p2v_platform_info_s& settings) {
  std::string error;
  return repository().host_ha_info(info, &error, &settings, false);
}

bool ec2_platform_impl_c::save_driver_info(const vm_init_info_s& info) {
  return !info.mount_points.empty() && repository().save_driver_info(info);
}

bool ec2_platform_impl_c::inject_drivers(const vm_update_request_s& request) {
  return repository().ec2_driver_inject(request);
}

bool ec2_platform_impl_c::validate_snapshot_on_vm(const std::u16string& snapshot, const std::u16string&,
                                                  std::u16string& out) {
  return repository().validate_snapshot(snapshot, &out, nullptr);
}

}  // namespace virtualization::unified_virtual

virtualization::virtual_platform_impl_c* make_ec2_platform(const virtual_platform_conn_s& conn) {
  ZKTR_ENTRY("make_ec2_platform");
  const ec2_platform_env_s& env = ec2_platform_env();
  if (!env.accounts || !env.book) {
    ZKTR_PRINT(TR_ERROR, "No cloud accounts or attachment book on this host for an EC2 platform.\n");
    return nullptr;
  }
  auto repository = std::make_unique<ec2_repository_c>(conn, ec2_repository_env_s{*env.accounts, *env.book, nullptr});
  return new (std::nothrow) virtualization::unified_virtual::ec2_platform_impl_c(conn, std::move(repository));
}

void add_ec2_platform(virtual_platform_makers_c& makers) {
  makers.add(virtualization::platform_ec2, make_ec2_platform);
}
