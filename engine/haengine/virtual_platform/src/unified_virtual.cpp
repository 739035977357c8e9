// The handles' forwarding: validity first, then the slot.
#include "virtual_platform/unified_virtual.h"

#include <cstdio>

namespace virtualization::unified_virtual {

// The list is cleared before the validity test, so an invalid handle gives an empty list and not
// the caller's leftovers.
void uni_vm_snapshot_c::disk_images(std::vector<std::u16string>& out) const {
  out.clear();
  if (is_valid()) get()->disk_images(out);
}

// An invalid handle answers with a neutral value: empty text, false, 0 or an empty handle. Holding
// an object is not enough to be valid: the tests wrap a machine whose id is empty, and its calls
// are not forwarded either.
std::u16string uni_virtual_machine_c::get_id() const { return is_valid() ? get()->get_id() : std::u16string(); }
std::u16string uni_virtual_machine_c::get_name() const { return is_valid() ? get()->get_name() : std::u16string(); }
bool uni_virtual_machine_c::destroy() const { return is_valid() && get()->destroy(); }
bool uni_virtual_machine_c::rename(const std::u16string& name) const { return is_valid() && get()->rename(name); }
// The 0 of an invalid handle looks the same as a 0 from the implementation; a caller that must
// tell them apart tests is_valid first.
int32_t uni_virtual_machine_c::get_free_disk_num() const { return is_valid() ? get()->get_free_disk_num() : 0; }
bool uni_virtual_machine_c::disconnect_from_all_virtual_networks() const {
  return is_valid() && get()->disconnect_from_all_virtual_networks();
}
void uni_virtual_machine_c::disk_images(std::vector<std::u16string>& out) const {
  out.clear();
  if (is_valid()) get()->disk_images(out);
}
bool uni_virtual_machine_c::detach_all_cdroms() const { return is_valid() && get()->detach_all_cdroms(); }
// The handle keeps ownership of the disk and lends the implementation a bare pointer for the call.
// Only the machine's validity is tested, so an empty disk handle goes through as null.
bool uni_virtual_machine_c::attach_disk(object_c disk, bool boot) const {
  return is_valid() && get()->attach_disk(disk.get(), boot);
}
bool uni_virtual_machine_c::attach_multi_disks(const std::map<std::u16string, bool>& disks) const {
  return is_valid() && get()->attach_multi_disks(disks);
}
bool uni_virtual_machine_c::detach_disk(object_c disk) const { return is_valid() && get()->detach_disk(disk.get()); }
bool uni_virtual_machine_c::detach_multi_disks(const std::list<object_c>& disks) const {
  if (!is_valid()) return false;
  // Bare pointers borrowed in the caller's order; the caller's list keeps the objects alive during
  // the call. An empty handle is not skipped but becomes a null entry.
  std::list<virtual_object_impl_c*> objects;
  for (const object_c& d : disks) objects.push_back(d.get());
  return get()->detach_multi_disks(objects);
}
// Both state queries answer false on an invalid handle, so a false is_running does not mean that
// the machine is stopped.
bool uni_virtual_machine_c::is_running() const { return is_valid() && get()->is_running(); }
bool uni_virtual_machine_c::is_stopped() const { return is_valid() && get()->is_stopped(); }
bool uni_virtual_machine_c::power_on() const { return is_valid() && get()->power_on(); }
bool uni_virtual_machine_c::power_off(bool hard, bool ec2_flag) const {
  return is_valid() && get()->power_off(hard, ec2_flag);
}
// The new handle takes over the object that the implementation returns. An invalid machine and a
// null from the implementation both end as an empty snapshot handle.
uni_vm_snapshot_c uni_virtual_machine_c::create_snapshot(const snapshot_settings_s& settings) const {
  return uni_vm_snapshot_c(is_valid() ? get()->create_snapshot(settings) : nullptr);
}
uni_vm_snapshot_c uni_virtual_machine_c::get_snapshot(const std::u16string& id_or_name) const {
  return uni_vm_snapshot_c(is_valid() ? get()->get_snapshot(id_or_name) : nullptr);
}
// An empty snapshot handle is passed on as null here and in revert_to_snapshot, since validity is
// tested for the machine alone.
bool uni_virtual_machine_c::destroy_snapshot(uni_vm_snapshot_c snapshot, bool flag) const {
  return is_valid() && get()->destroy_snapshot(snapshot.get(), flag);
}
bool uni_virtual_machine_c::revert_to_snapshot(uni_vm_snapshot_c snapshot, bool flag) const {
  return is_valid() && get()->revert_to_snapshot(snapshot.get(), flag);
}
// Empty text also comes from an invalid handle, so it does not prove that the last call succeeded.
std::u16string uni_virtual_machine_c::get_last_error() const {
  return is_valid() ? get()->get_last_error() : std::u16string();
}
bool uni_virtual_machine_c::migrate_platforminfo(p2v_platform_info_s& info, bool& host_completed,
                                                 bool& storage_completed) const {
  // Reset before the validity test, so that an early false leaves no old true in either flag.
  host_completed = storage_completed = false;
  return is_valid() && get()->migrate_platforminfo(info, host_completed, storage_completed);
}

// From here on the test is for a held object and not is_valid, so a platform object is called
// whatever its id.
std::u16string uni_virtual_platform_c::get_id() const { return get() ? get()->get_id() : std::u16string(); }
// CreateVirtualPlatform refuses platform_none, so the answer of an empty handle cannot be used to
// make a platform.
int32_t uni_virtual_platform_c::get_platform_type() const { return get() ? get()->get_platform_type() : platform_none; }
std::string uni_virtual_platform_c::get_version() const { return get() ? get()->get_version() : std::string(); }
std::vector<uni_virtual_platform_c::object_c> uni_virtual_platform_c::get_virtual_networks(
    const std::u16string& host) const {
  std::vector<object_c> out;
  if (!get()) return out;
  // The implementation fills a list of bare pointers; each one is then wrapped in a handle of its
  // own.
  std::vector<virtual_object_impl_c*> networks;
  get()->get_virtual_networks(host, networks);
  for (virtual_object_impl_c* n : networks) out.emplace_back(n);
  return out;
}
uni_virtual_platform_c::object_c uni_virtual_platform_c::create_internal_virtual_network(
    const std::u16string& name) const {
  return object_c(get() ? get()->create_internal_virtual_network(name, internal_network_description) : nullptr);
}
uni_virtual_machine_c uni_virtual_platform_c::create_vm(const vm_create_params_s& params) const {
  return uni_virtual_machine_c(get() ? get()->create_vm(params) : nullptr);
}
uni_virtual_machine_c uni_virtual_platform_c::get_vm(const std::u16string& name) const {
  // Registration is asked first: an unknown name gives an empty handle without a call to the
  // implementation's get_vm.
  if (!get() || !get()->is_vm_registered(name)) return uni_virtual_machine_c();
  return uni_virtual_machine_c(get()->get_vm(name));
}
uni_virtual_machine_c uni_virtual_platform_c::register_vm(const std::u16string& id,
                                                          const vm_register_params_s& params) const {
  return uni_virtual_machine_c(get() ? get()->register_vm(id, params) : nullptr);
}
bool uni_virtual_platform_c::unregister_vm(const uni_virtual_machine_c& vm) const {
  return get() && get()->unregister_vm(vm.get());
}
uni_virtual_machine_c uni_virtual_platform_c::get_appliance_by_ip(std::u16string address) const {
  return uni_virtual_machine_c(get() ? get()->get_appliance_by_ip(address) : nullptr);
}
bool uni_virtual_platform_c::is_vm_registered(const std::u16string& name) const {
  return get() && get()->is_vm_registered(name);
}
bool uni_virtual_platform_c::is_file_existed(const std::u16string& path, const std::u16string& storage,
                                             bool flag) const {
  return get() && get()->is_file_existed(path, storage, flag);
}
uni_virtual_platform_c::object_c uni_virtual_platform_c::create_disk(const vdisk_create_params_s& params) const {
  return object_c(get() ? get()->create_disk(params) : nullptr);
}
uni_virtual_platform_c::object_c uni_virtual_platform_c::get_disk(const std::u16string& path_or_id) const {
  return object_c(get() ? get()->get_disk(path_or_id) : nullptr);
}
// Neither disk handle is tested; what counts as the same disk, null included, is up to the
// implementation.
bool uni_virtual_platform_c::is_same_disk(object_c a, object_c b) const {
  return get() && get()->is_same_disk(a.get(), b.get());
}
bool uni_virtual_platform_c::destroy_disk(object_c disk, const vdisk_create_params_s& params) const {
  return get() && get()->destroy_disk(disk.get(), params);
}
bool uni_virtual_platform_c::is_existed(p2v_object_impl_c& descriptor) const {
  return get() && get()->is_existed(&descriptor);
}
bool uni_virtual_platform_c::host_ha_info(p2v::host_ha_info_s& info, const p2v_platform_info_s& settings) const {
  return get() && get()->host_ha_info(info, settings);
}
bool uni_virtual_platform_c::delete_datastore_file(const std::u16string& path, const std::u16string& storage) const {
  return get() && get()->delete_datastore_file(path, storage);
}
bool uni_virtual_platform_c::save_driver_info(const vm_init_info_s& info) const {
  return get() && get()->save_driver_info(info);
}
bool uni_virtual_platform_c::inject_drivers(const vm_update_request_s& request) const {
  return get() && get()->inject_drivers(request);
}
bool uni_virtual_platform_c::validate_snapshot_on_vm(std::u16string snapshot, std::u16string vm,
                                                     std::u16string& out) const {
  // Without a platform the result is false and out keeps what the caller had in it.
  return get() && get()->validate_snapshot_on_vm(snapshot, vm, out);
}
std::u16string uni_virtual_platform_c::get_last_error() const {
  return get() ? get()->get_last_error() : std::u16string();
}

}  // namespace virtualization::unified_virtual

// Below 1048576 MB the size is cut to whole units: 1023 gives "1023MB" and 1536 gives "1GB". From
// there on it is rounded to two decimals, without trailing zeros: 1572864 gives "1.5TB". A
// negative size takes the first branch and prints in MB.
std::u16string format_size_mb(int64_t mb) {
  char text[64];
  if (mb < 1024) {
    std::snprintf(text, sizeof text, "%lldMB", static_cast<long long>(mb));
  } else if (mb < 1048576) {
    std::snprintf(text, sizeof text, "%lldGB", static_cast<long long>(mb / 1024));
  } else {
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(mb) / 1048576.0);
    std::string t = text;
    // At most the two decimals and then the bare point are removed, so zeros of the whole part
    // stay: "10.00" becomes "10" and "1.50" becomes "1.5".
    if (t.find('.') != std::string::npos) {
      if (!t.empty() && t.back() == '0') t.pop_back();
      if (!t.empty() && t.back() == '0') t.pop_back();
      if (!t.empty() && t.back() == '.') t.pop_back();
    }
    // t is a copy of text, which matters because snprintf must not read from the buffer it writes.
    std::snprintf(text, sizeof text, "%sTB", t.c_str());
  }
  const std::string narrow = text;
  return std::u16string(narrow.begin(), narrow.end());
}
