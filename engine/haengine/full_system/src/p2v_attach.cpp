// Virtual disks of the replica attached to the host this engine runs on (the
// appliance), found again among the host's disks, and detached; the volumes
// of a host disk as they show.
//
// One lock in the process orders attaching and detaching. It is held around
// the platform's attach or detach and the first look for the new disk, so
// the disk lists before and after one attach see no other attach; the waits
// for a disk that shows late run outside it, so that a second scenario's
// attach does not queue behind them.
#include <cinttypes>
#include <mutex>

#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "platform/clock.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/vds.h"
#include "system_wrappers/vds_ops.h"
#include "tlog/zktr.h"
#include "utl/config.h"

namespace {

constexpr uint32_t default_attach_passes = 120;
constexpr int online_tries = 10;
constexpr int64_t pass_ms = 1000;
const std::u16string blank_signature = u"00000000";

// A list of the service's disks, released with the list.
struct disks_c {
  std::vector<IVdsDisk*> list;
  disks_c() = default;
  explicit disks_c(bool unallocated) { fill(unallocated); }
  ~disks_c() { release_all(list); }
  void fill(bool unallocated) {
    release_all(list);
    list = unallocated ? get_unallocated_fixed_disks() : get_fixed_disks();
  }
  disks_c(const disks_c&) = delete;
  disks_c& operator=(const disks_c&) = delete;
};

std::u16string address_of(IVdsDisk* d) {
  vds_disk_prop_s p;
  return get_disk_prop(d, p) ? p.disk_address : std::u16string();
}

}  // namespace

std::recursive_mutex& p2v_controller::attach_disk_protector() {
  static std::recursive_mutex lock;
  return lock;
}

bool p2v_controller::_locate_mounted_disk(const std::u16string& signature, uint64_t size, int32_t mode,
                                          const std::vector<IVdsDisk*>& after, const std::vector<IVdsDisk*>& before,
                                          bool plain, vds_disk_c& out) {
  ZKTR_ENTRY("p2v_controller::_locate_mounted_disk");
  const bool encrypted_ebs = !plain && _settings.platform_type == virtualization::platform_ec2 && _settings.volume_encryption;
  const std::u16string wanted = p2v::lower(signature);
  for (IVdsDisk* d : after) {
    const int64_t n = get_disk_number(d);
    win32::disk raw(n, 0);
    if (n < 0 || raw.open_failed()) {
      ZKTR_PRINT(TR_ERROR, "Disk %d isn't valid.\n", int(n));
      continue;
    }
    raw.get_geometry();
    const std::u16string sig = p2v::lower(raw.get_disk_signature());
    const auto is_old = [&] {
      const std::u16string address = address_of(d);
      for (IVdsDisk* b : before) {
        win32::disk old(get_disk_number(b), 0);
        if (!old.open_failed() && p2v::lower(old.get_disk_signature()) == sig && address_of(b) == address) return true;
      }
      return false;
    };
    const auto big_enough = [&] {
      ZKTR_PRINT(TR_DEBUG, "Expected disk size %" PRIu64 "(byte), Current disk %d size %" PRIu64 "(byte).\n", size,
                 int(n), raw.size());
      return raw.size() >= size;
    };
    bool found = false;
    if (mode == 1) {
      found = sig == wanted;
    } else if (mode == 2) {
      found = !is_old() && (!encrypted_ebs || big_enough());
    } else if (mode == 0) {
      if (sig == blank_signature) {
        found = big_enough();
      } else if (encrypted_ebs && !is_old() && !raw.has_boot_signature()) {
        ZKTR_PRINT(TR_DEBUG,
                   "For current encrypted EBS volume, the new disk's first mbr signature is not 0x55AA, consider as "
                   "raw disk and use it.\n");
        found = big_enough();
      }
    }
    if (found) {
      out = vds_disk_c(d);
      return true;
    }
  }
  return false;
}

void p2v_controller::_output_difference_after_mount(std::vector<IVdsDisk*>& before, std::vector<IVdsDisk*>& after) {
  ZKTR_ENTRY("p2v_controller::_output_difference_after_mount");
  ZKTR_PRINT(TR_DEBUG, "Original disks number %d, new disks number %d.\n", int(before.size()), int(after.size()));
  const auto show = [&](const char* head, IVdsDisk* d) {
    vds_disk_prop_s p;
    get_disk_prop(d, p);
    win32::disk raw(get_disk_number(d), 0);
    raw.get_geometry();
    ZKTR_PRINT(TR_DEBUG, "%s disk name %s.\n", head, p2v::narrow(p.name).c_str());
    ZKTR_PRINT(TR_DEBUG, "         address %s.\n", p2v::narrow(p.disk_address).c_str());
    ZKTR_PRINT(TR_DEBUG, "         path %s.\n", p2v::narrow(p.device_path).c_str());
    ZKTR_PRINT(TR_DEBUG, "         flag %s.\n", p2v::narrow(p.flags_text()).c_str());
    ZKTR_PRINT(TR_DEBUG, "         size %" PRIu64 "(byte).\n", raw.size());
    ZKTR_PRINT(TR_DEBUG, "         signature %s.\n", p2v::narrow(raw.get_disk_signature()).c_str());
  };
  for (IVdsDisk* d : before) show("Ori", d);
  for (IVdsDisk* d : after) show("New", d);
  release_all(before);
  release_all(after);
}

bool p2v_controller::_uni_is_vdisk_attached(const vm_handle& vm, const std::u16string& path) {
  ZKTR_ENTRY("p2v_controller::_uni_is_vdisk_attached");
  const auto wanted = _platform.get_disk(path);
  if (!wanted.get() || wanted.get()->get_id().empty()) {
    ZKTR_PRINT(TR_ERROR, "Fail to get disk %s.\n", p2v::narrow(path).c_str());
    return false;
  }
  std::vector<std::u16string> images;
  vm.disk_images(images);
  for (const std::u16string& image : images) {
    const auto disk = _platform.get_disk(image);
    if (disk.get() && !disk.get()->get_id().empty() && _platform.is_same_disk(wanted, disk)) return true;
  }
  return false;
}

bool p2v_controller::_uni_mount_vdisk(const std::u16string& path, const std::u16string& signature, uint64_t size,
                                      int32_t mode, bool system_disk, vds_disk_c& out) {
  ZKTR_ENTRY("p2v_controller::_uni_mount_vdisk");
  const std::string shown = p2v::narrow(path);
  const char* mode_text = _search_mode_text(mode);
  // The look-ups that may wait run before the lock.
  vm_handle appliance = _get_appliance();
  if (!appliance.is_valid()) {
    report("ER06007", path);
    return false;
  }
  const auto disk = _platform.get_disk(path);
  if (!disk.get() || disk.get()->get_id().empty()) {
    ZKTR_PRINT(TR_ERROR, "Fail to get disk %s.\n", shown.c_str());
    report("ER06007", path);
    return false;
  }
  const uint32_t passes = cfg_get_uint("DiskAttachWaitTime", default_attach_passes);
  const bool unallocated = mode == 0;
  disks_c before;
  bool found = false;
  {
    ZKTR_PRINT(TR_DEBUG, "Waiting \"Attach Disk Protector\" Locker during attaching virtual disk...\n");
    std::lock_guard<std::recursive_mutex> held(attach_disk_protector());
    ZKTR_PRINT(TR_DEBUG, "Attach virtual disk %s. search mode is %s, signature %s, size %lld(byte).\n", shown.c_str(),
               mode_text, p2v::narrow(signature).c_str(), static_cast<long long>(size));
    report("IR03166", path);
    before.fill(unallocated);
    if (mode == 0) {
      std::vector<int64_t> numbers;
      for (IVdsDisk* d : before.list) numbers.push_back(get_disk_number(d));
      if (!_update_exist_disk_signature(signature, numbers)) {
        report("ER06007", path);
        return false;
      }
    }
    if (!appliance.attach_disk(disk, false)) {
      ZKTR_PRINT(TR_ERROR, "Fail to attach disk %s. search mode is %s, signature %s, size %" PRIu64 "(byte).\n",
                 shown.c_str(), mode_text, p2v::narrow(signature).c_str(), size);
      report_platform_error(appliance.get_last_error());
      report("ER06007", path);
      return false;
    }
    if (passes > 0) {
      ZKTR_PRINT(TR_DEBUG, "Check whether attached disk is shown in disk manager, acquired disk changes round %d.\n", 0);
      disks_c now(unallocated);
      found = _locate_mounted_disk(signature, size, mode, now.list, before.list, system_disk, out);
    }
  }
  for (uint32_t r = 1; !found && r < passes; ++r) {
    plat::sleep_for_ms(pass_ms);
    ZKTR_PRINT(TR_DEBUG, "Check whether attached disk is shown in disk manager, acquired disk changes round %d.\n",
               int(r));
    disks_c now(unallocated);
    found = _locate_mounted_disk(signature, size, mode, now.list, before.list, system_disk, out);
  }
  if (!found) {
    const bool encrypted_ebs = _settings.platform_type == virtualization::platform_ec2 && _settings.volume_encryption;
    if (mode == 1 || (mode == 0 && encrypted_ebs && !system_disk)) {
      ZKTR_PRINT(TR_DEBUG, mode == 1 ? "Unable to locate the new disk by using signature then use outside method to do "
                                       "one more time.\n"
                                     : "Unable to locate the new disk by using raw then use outside method to do one "
                                       "more time.\n");
      disks_c now(unallocated);
      found = _locate_mounted_disk(signature, size, 2, now.list, before.list, mode == 1, out);
    }
  }
  if (!found) {
    ZKTR_PRINT(TR_ERROR, "Can't locate the new created disk after %d seconds, acquired disk signature %s.\n",
               int(passes), p2v::narrow(signature).c_str());
    std::vector<IVdsDisk*> now = unallocated ? get_unallocated_fixed_disks() : get_fixed_disks();
    std::vector<IVdsDisk*> was = std::move(before.list);
    before.list.clear();
    _output_difference_after_mount(was, now);
    report("ER06007", path);
    return false;
  }
  vds_disk_prop_s p;
  out.refresh_property(p);
  ZKTR_PRINT(TR_DEBUG, "Locate the new created disk. name %s, signature %s, size %" PRIu64 "(byte).\n",
             p2v::narrow(p.name).c_str(), p2v::narrow(signature).c_str(), p.prop.ullSize);
  if (!out.online(online_tries)) {
    ZKTR_PRINT(TR_ERROR, "Failed to online the new disk.\n");
    report("ER06007", path);
    return false;
  }
  return true;
}

bool p2v_controller::_uni_umount_vdisk(const vm_handle& vm, const std::u16string& path) {
  ZKTR_ENTRY("p2v_controller::_uni_umount_vdisk");
  ZKTR_PRINT(TR_DEBUG, "Waiting \"Attach Disk Protector\" Locker during detaching virtual disk.\n");
  std::lock_guard<std::recursive_mutex> held(attach_disk_protector());
  ZKTR_PRINT(TR_DEBUG, "Detach virtual disk %s.\n", p2v::narrow(path).c_str());
  report("IR03167", path);
  const auto disk = _platform.get_disk(path);
  if (!disk.get() || disk.get()->get_id().empty()) {
    ZKTR_PRINT(TR_ERROR, "Fail to get disk %s.\n", p2v::narrow(path).c_str());
    report("ER06008", path);
    return false;
  }
  if (vm.detach_disk(disk)) return true;
  ZKTR_PRINT(TR_ERROR, "Detach virtual disk %s failed.\n", p2v::narrow(path).c_str());
  report_platform_error(vm.get_last_error());
  report("ER06008", path);
  return false;
}

bool p2v_controller::_uni_umount_multi_vdisks(const vm_handle& vm, const std::vector<std::u16string>& paths) {
  ZKTR_ENTRY("p2v_controller::_uni_umount_multi_vdisks");
  ZKTR_PRINT(TR_DEBUG, "Waiting \"Attach Disk Protector\" Locker during detaching virtual disk.\n");
  std::lock_guard<std::recursive_mutex> held(attach_disk_protector());
  ZKTR_PRINT(TR_DEBUG, "Detach multi virtual disks\n");
  std::list<vm_handle::object_c> disks;
  for (const std::u16string& path : paths) {
    report("IR03167", path);
    auto disk = _platform.get_disk(path);
    if (!disk.get() || disk.get()->get_id().empty()) {
      ZKTR_PRINT(TR_ERROR, "Fail to get disk %s.\n", p2v::narrow(path).c_str());
      report("ER06008", path);
      return false;
    }
    disks.push_back(disk);
  }
  if (vm.detach_multi_disks(disks)) return true;
  report_platform_error(vm.get_last_error());
  return false;
}

bool p2v_controller::_get_disk_volumes(uint64_t number, uint64_t needed, std::vector<vds_volume_c>& out,
                                       int32_t retries) {
  ZKTR_ENTRY("p2v_controller::_get_disk_volumes");
  ZKTR_PRINT(TR_DEBUG, "Get volumes of disk %d, need volume number %d, retry times %d...\n", int(number), int(needed),
             int(retries));
  for (int32_t attempt = 0; attempt <= retries; ++attempt) {
    out.clear();
    if (IVdsDisk* d = wait_for_vds_disk(int64_t(number), 1)) {
      vds_disk_prop_s p;
      if (get_disk_prop(d, p) && !p.is_online()) online_disk_ex(d, 1);
      std::vector<IVdsVolume*> volumes = get_volumes(d, 1);
      d->Release();
      for (IVdsVolume* v : volumes) out.emplace_back(v);
      release_all(volumes);
      if (out.size() == needed) return true;
      out.clear();
    } else {
      ZKTR_PRINT(TR_ERROR, "Could not find the input disk %d.\n", int(number));
    }
    if (attempt < retries) plat::sleep_for_ms(pass_ms);
  }
  return false;
}
