// A virtual disk on the platform for every source disk of the replica: its
// size decided from the master's layout, named, created, recorded, attached
// to this host, laid out and its volumes mounted, with the host's automatic
// mounting of new volumes off for the whole run.
#include <cinttypes>

#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "storage_utilities/vds_disk.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/file_system.h"
#include "tlog/zktr.h"
#include "utl/config.h"

namespace {

constexpr uint64_t mib = 1048576;
constexpr uint64_t growth_bytes = 52428800;  // 50 MiB beyond the largest end
constexpr uint64_t per_volume_bytes = 2 * mib;
constexpr uint64_t extra_volume_slots = 25;

bool is_extended(int32_t type) { return type >= 0 && type <= 0xff && vds_disk_c::is_extended_type(uint8_t(type)); }

bool has_system_volume(const p2v::vdisk_info& d) {
  for (const p2v::vvolume_info& v : d.volume_info)
    if (v.is_system) return true;
  return false;
}

}  // namespace

uint64_t p2v_controller::_virtual_disk_size(const p2v::vdisk_info& d, bool same_layout) {
  ZKTR_ENTRY("p2v_controller::_uni_create_virtual_disk");
  const uint64_t recorded = uint64_t(d.disk_size);
  if (!same_layout) {
    uint64_t sum = 0, n = 0;
    for (const p2v::vvolume_info& v : d.volume_info)
      if (v.is_protected) {
        sum += uint64_t(v.expected_volume_size);
        ++n;
      }
    return sum + (n + extra_volume_slots) * per_volume_bytes;
  }
  if (d.is_dynamic) return recorded;
  uint64_t total = 0, end = 0, extended_from = 0, extended_to = 0;
  bool in_extended = false;
  for (const p2v::disk_partition_info& p : d.partition_info) {
    const uint64_t at = uint64_t(p.partition_offset), length = uint64_t(p.partition_size);
    // A logical partition lies in its extended partition, whose length counts it.
    if (d.partition_style == 1 && in_extended && at > extended_from && at < extended_to) {
      ZKTR_PRINT(32, "Skip to sum the partition that is belong to an extend partition.\n");
      continue;
    }
    if (d.partition_style == 1 && is_extended(p.mbr_partition_type)) {
      in_extended = true;
      extended_from = at;
      extended_to = at + length;
    }
    total += length;
    end = std::max(end, at + length);
  }
  if (total <= recorded && end <= recorded) return recorded;
  ZKTR_PRINT(TR_DEBUG,
             "Need adjust disk size. Disk Size=%" PRIu64 ", Total Partition Size=%" PRIu64
             ", Largest Partition Offset+Size=%" PRIu64 "\n",
             recorded, total, end);
  const uint64_t largest = std::max({recorded, total, end});
  ZKTR_PRINT(TR_DEBUG, "New Disk Size=%" PRIu64 " + %u(MB).\n", largest, 50u);
  return largest + growth_bytes;
}

std::u16string p2v_controller::_virtual_disk_name(uint64_t index, const std::u16string& signature) const {
  std::u16string base;
  if (index < _disks_info._vdisk_map.size()) {
    auto it = _disks_info._vdisk_map.begin();
    std::advance(it, long(index));
    base = it->second;
  }
  for (char16_t& c : base)
    if (c == u'/') c = u'\\';
  if (!base.empty() && win32::file_system::is_directory(base) && base.back() != u'\\') base += u'\\';
  const size_t slash = base.rfind(u'\\');
  if (slash != std::u16string::npos) base = base.substr(slash + 1);
  const size_t dot = base.rfind(u'.');
  if (dot != std::u16string::npos) base.resize(dot);
  return base + u"-" + plat::utf8_to_utf16(std::to_string(_host_index)) + u"-" + signature;
}

bool p2v_controller::_uni_create_virtual_disks() {
  ZKTR_ENTRY("p2v_controller::_uni_create_virtual_disks");
  ZKTR_PRINT(TR_DEBUG, "Creating virtual disks...\n");
  std::vector<p2v::vdisk_info>& disks = _disks_info._vsys_info.disks;
  std::vector<std::u16string>& files = _disks_info._vm_record.vhd_files;
  if (disks.size() != files.size())
    ZKTR_PRINT(TR_DEBUG, "The sys virtual disks size(%d) is not same as vm record(%d).\n", int(disks.size()),
               int(files.size()));
  for (size_t i = 0; i < disks.size(); ++i) {
    if (i < files.size())
      files[i].clear();
    else
      files.emplace_back();
  }
  ZKTR_PRINT(TR_DEBUG, "Disable auto mount option.\n");
  // Held to the end: auto-mount comes back on every road.
  p2v::automount_checker_c automount(_working_dir);
  if (!automount.disabled()) ZKTR_PRINT(TR_ERROR, "Disable auto mount failed.\n");
  bool created = true;
  for (size_t i = 0; i < disks.size() && created; ++i)
    if (!_uni_create_virtual_disk(disks[i], i)) {
      ZKTR_PRINT(TR_ERROR, "Fail to create virtual disk %d.\n", int(i));
      created = false;
    }
  save_disks_info(_key, _working_dir, _disks_info);
  if (created && !_check_and_restore_reserve_partition(false)) created = false;
  return created;
}

bool p2v_controller::_uni_create_virtual_disk(p2v::vdisk_info& source, uint64_t index) {
  ZKTR_ENTRY("p2v_controller::_uni_create_virtual_disk");
  ZKTR_PRINT(TR_DEBUG, "Creating virtual disk %d...\n", int(index));
  const bool same_layout = cfg_get_bool("UseSameDiskLayout", true);
  const uint64_t size = _virtual_disk_size(source, same_layout);
  const std::u16string signature = _generate_random_disk_signatures();
  if (!_uni_create_disk(source, index, signature, size)) {
    ZKTR_PRINT(TR_ERROR, "Fail to create virtual disk %d.\n", int(index));
    return false;
  }
  source.same_as_master = same_layout;
  source.new_disk_size = int64_t(size);
  ZKTR_PRINT(TR_DEBUG, "Make virtual disk %d.\n", int(index));
  if (!_uni_make_disk(source, index, signature)) {
    ZKTR_PRINT(TR_ERROR, "Fail to make virtual disk %d.\n", int(index));
    return false;
  }
  return true;
}

bool p2v_controller::_uni_create_disk(const p2v::vdisk_info& source, uint64_t index, const std::u16string& signature,
                                      uint64_t size) {
  ZKTR_ENTRY("p2v_controller::_uni_create_disk");
  virtualization::vdisk_create_params_s params;
  params.vm_folder = _vm_folder_name();
  params.thin = _settings.thin_provisioning;
  params.disk_name = _virtual_disk_name(index, signature);
  params.data_center = _settings.data_center;
  params.storage = _settings.storage;
  params.size_mb = size / mib + (size % mib ? 1 : 0);
  params.cylinders = uint64_t(source.cylinders);
  params.tracks_per_cylinder = uint32_t(source.tracks_per_cylinder);
  params.bytes_per_sector = uint32_t(source.bytes_per_sector);
  params.sectors_per_track = uint32_t(source.sectors_per_track);
  params.system_disk = has_system_volume(source);
  std::u16string address;
  vm_handle appliance = _get_appliance(&address);
  if (!appliance.is_valid()) return false;
  params.appliance = address;
  const std::string shown = p2v::narrow(params.disk_name);
  ZKTR_PRINT(TR_DEBUG, "Creating virtual disk %s, size=%" PRIu64 "(MB).\n", shown.c_str(), params.size_mb);
  report("IR03164", params.disk_name);
  const auto disk = _platform.create_disk(params);
  const std::u16string id = disk.get() ? disk.get()->get_id() : std::u16string();
  if (id.empty()) {
    ZKTR_PRINT(TR_ERROR, "Create virtual disk file failed, please check whether has enough disk space!\n");
    report_platform_error(_platform.get_last_error());
    report("ER06005", params.disk_name);
    return false;
  }
  std::vector<std::u16string>& files = _disks_info._vm_record.vhd_files;
  if (files.size() <= index) files.resize(index + 1);
  files[index] = id;
  _disks_info._vdisk_map[source.disk_no] = id;
  ZKTR_PRINT(TR_DEBUG, "Update disk information done.\n");
  if (!save_disks_info(_key, _working_dir, _disks_info)) return false;
  return _save_vps_info();
}

bool p2v_controller::_uni_make_disk(p2v::vdisk_info& source, uint64_t index, const std::u16string& signature) {
  ZKTR_ENTRY("p2v_controller::_uni_make_disk");
  ZKTR_PRINT(TR_DEBUG, "Making virtual disk...\n");
  const std::vector<std::u16string>& files = _disks_info._vm_record.vhd_files;
  const std::u16string path = index < files.size() ? files[index] : std::u16string();
  vds_disk_c located;
  if (!_uni_mount_vdisk(path, u"00000000", uint64_t(source.new_disk_size), 0, has_system_volume(source), located)) {
    ZKTR_PRINT(TR_ERROR, "Attach virtual disk %s failed.\n", p2v::narrow(path).c_str());
    return false;
  }
  const int64_t number = located.is_valid() ? located.get_disk_number() : -1;
  located = vds_disk_c();
  _disks_info._vm_record.mounted = true;
  if (number < 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to get new disk index from vds object.\n");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Acquired new disk %d.\n", int(number));
  report("IR03165", path);
  const bool laid_out = source.same_as_master ? _uni_create_default_partitions(source, uint64_t(number), signature)
                                              : _uni_create_new_partitions(source, uint64_t(number));
  if (!laid_out) {
    ZKTR_PRINT(TR_ERROR, "Fail to create partitions on new disk %d.\n", int(number));
    report("ER06006", path);
    return false;
  }
  win32::disk host(number, 0);
  if (!host.open_failed()) {
    host.get_geometry();
    source.new_signature = host.get_disk_signature();
    source.new_disk_size = int64_t(host.size());
  }
  ZKTR_PRINT(TR_DEBUG, "Save the new disk %d, signature %s, size %" PRId64 "(byte).\n", int(number),
             p2v::narrow(source.new_signature).c_str(), source.new_disk_size);
  ZKTR_PRINT(TR_DEBUG, "Successfully create partitions on new disk %d.\n", int(number));
  if (!_mount_disk_volumes(source, uint64_t(number), true)) return false;
  ZKTR_PRINT(TR_DEBUG, "Successfully make virtual disk.\n");
  return true;
}
