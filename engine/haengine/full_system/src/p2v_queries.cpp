// Questions the controller and bare-metal restore ask of disk and system
// records: the volume of an extent, the EFI partition, volume look-ups,
// protected sizes, dynamic volumes and identical basic disks; and the one
// write to a real disk, boot code into sector 0.
#include <cinttypes>
#include <map>

#include "full_system/p2v_common_def.h"
#include "p2v_layout.h"
#include "p2v_text.h"
#include "storage_utilities/vds_disk.h"
#include "system_wrappers/disk.h"
#include "tlog/zktr.h"

namespace p2v {

namespace {

constexpr size_t boot_code_bytes = 440;
const std::u16string efi_partition_type = u"{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}";

bool in_extent(const vvolume_info& v, const disk_extent_info& e) {
  return e.volume_id == v.vds_guid || (v.offset != 0 && v.offset == e.offset);
}

bool same_layout(const std::string& a, const std::string& b) {
  namespace at = layout::at;
  using layout::get;
  using layout::same_bytes;
  if (a.empty() || b.empty() || a.size() != b.size() || a.size() < layout::head_size) return false;
  if (get(a, at::style, 4) != get(b, at::style, 4) || get(a, at::count, 4) != get(b, at::count, 4)) return false;
  const uint64_t style = get(a, at::style, 4);
  if (style == layout::style_mbr && get(a, at::signature, 4) != get(b, at::signature, 4)) return false;
  if (style == layout::style_gpt &&
      (!same_bytes(a, b, at::disk_guid, 16) || get(a, at::max_count, 4) != get(b, at::max_count, 4) ||
       get(a, at::first_usable, 8) != get(b, at::first_usable, 8) ||
       get(a, at::usable_length, 8) != get(b, at::usable_length, 8)))
    return false;
  // A head that counts more entries than the layout holds describes nothing.
  const uint64_t counted = get(a, at::count, 4);
  if (counted > layout::entries(a)) return false;
  for (size_t i = 0; i < counted; ++i) {
    const size_t e = layout::entry(i);
    const uint64_t es = get(a, e + at::e_style, 4);
    if (es != get(b, e + at::e_style, 4) || get(a, e + at::e_start, 8) != get(b, e + at::e_start, 8) ||
        get(a, e + at::e_length, 8) != get(b, e + at::e_length, 8) ||
        get(a, e + at::e_number, 4) != get(b, e + at::e_number, 4) ||
        get(a, e + at::e_rewrite, 1) != get(b, e + at::e_rewrite, 1))
      return false;
    if (es == layout::style_mbr &&
        (!same_bytes(a, b, e + at::e_mbr_type, 3) || get(a, e + at::e_mbr_hidden, 4) != get(b, e + at::e_mbr_hidden, 4)))
      return false;
    if (es == layout::style_gpt && !same_bytes(a, b, e + at::e_gpt_type, 40)) return false;
  }
  return true;
}

}  // namespace

bool vdisk_info::operator==(const vdisk_info& o) const {
  return is_dynamic == o.is_dynamic && disk_part_type == o.disk_part_type && disk_size == o.disk_size &&
         cylinders == o.cylinders && tracks_per_cylinder == o.tracks_per_cylinder &&
         sectors_per_track == o.sectors_per_track && bytes_per_sector == o.bytes_per_sector && mbr == o.mbr &&
         same_layout(partition, o.partition);
}

vvolume_info* vdisk_info::get_volume_info(size_t extent_index) {
  ZKTR_ENTRY("vdisk_info::get_volume_info");
  if (extent_index >= extent_info.size()) {
    ZKTR_PRINT(TR_ERROR, "Can't find the volume specified by entent index %d: no extent. \n", int(extent_index));
    return nullptr;
  }
  for (vvolume_info& v : volume_info)
    if (in_extent(v, extent_info[extent_index])) return &v;
  ZKTR_PRINT(TR_ERROR, "Can't find the volume specified by extent index %d.\n", int(extent_index));
  return nullptr;
}

bool vdisk_info::get_volume_info_copy(size_t extent_index, vvolume_info& out) const {
  if (extent_index >= extent_info.size()) return false;
  for (const vvolume_info& v : volume_info)
    if (in_extent(v, extent_info[extent_index])) {
      out = v;
      return true;
    }
  return false;
}

bool vdisk_info::has_system_volume() const {
  for (const vvolume_info& v : volume_info)
    if (v.is_system) return true;
  return false;
}

bool vdisk_info::add_mbc_and_activate_sys_part(const std::string& boot_code, const vvolume_info& volume) const {
  ZKTR_ENTRY("vdisk_info::add_mbc_and_activate_sys_part");
  // Too short a sector or boot code would write a partial sector 0.
  if (boot_code.size() < boot_code_bytes || mbr.size() < boot_code_bytes) {
    ZKTR_PRINT(TR_ERROR, "Boot code of %zu bytes or a first sector of %zu bytes is too short.\n", boot_code.size(),
               mbr.size());
    return false;
  }
  std::string sector = mbr;
  sector.replace(0, boot_code_bytes, boot_code, 0, boot_code_bytes);
  win32::disk d(disk_no, 1);
  if (d.open_failed() || !d.write(0, sector.data(), uint32_t(sector.size()))) return false;
  if (partition_style == 1) return vds_disk_c::active_partition(disk_no, uint64_t(volume.offset));
  return true;
}

bool vdisk_info::get_uefi_partition_info(std::u16string& partition_guid, int64_t& offset,
                                         std::u16string& volume_name) const {
  ZKTR_ENTRY("vdisk_info::get_uefi_partition_info");
  for (const disk_partition_info& p : partition_info) {
    if (p.gpt_partition_type != efi_partition_type) continue;
    partition_guid = p.gpt_partition_id;
    offset = p.partition_offset;
    for (const vvolume_info& v : volume_info)
      if (v.offset == p.partition_offset) {
        volume_name = v.name;
        break;
      }
    ZKTR_PRINT(TR_DEBUG, "Find UEFI partition on target machine. Partition ID: %s; Offset: %" PRId64 "; Global path name: %s. \n",
               narrow(partition_guid).c_str(), offset, narrow(volume_name).c_str());
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "No UEFI partition found. \n");
  return false;
}

bool vdisk_info::get_partition_info(std::u16string& partition_guid, int64_t offset) const {
  ZKTR_ENTRY("vdisk_info::get_partition_info");
  for (const disk_partition_info& p : partition_info) {
    if (p.partition_offset != offset) continue;
    partition_guid = p.gpt_partition_id;
    ZKTR_PRINT(TR_DEBUG, "Find partition on target machine. Partition ID: %s; Offset: %" PRId64 ". \n",
               narrow(partition_guid).c_str(), offset);
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "No Matching partition found by offset: %" PRId64 ". \n", offset);
  return false;
}

bool vsystem_info::find_volume_info(const std::u16string& key, vvolume_info& out) const {
  const std::u16string k = volume_key(key);
  for (const vdisk_info& d : disks)
    for (const vvolume_info& v : d.volume_info) {
      if (!v.is_protected) continue;
      if (volume_key(v.name) == k || lower(std::u16string(1, v.driver_letter)) == k) {
        out = v;
        return true;
      }
    }
  return false;
}

int64_t get_protected_volumes_size(const std::vector<vdisk_info>& disks) {
  std::set<std::u16string> counted;
  int64_t total = 0;
  for (const vdisk_info& d : disks)
    for (const vvolume_info& v : d.volume_info) {
      if (!v.is_protected) continue;
      // A spanned volume is listed on each of its disks.
      if (!v.vds_guid.empty() && !counted.insert(v.vds_guid).second) continue;
      total += v.volume_size;
    }
  return total;
}

bool collect_dynamic_volumes(const std::vector<vdisk_info>& disks, dynamic_volume_map& out, bool protected_only) {
  out.clear();
  for (size_t di = 0; di < disks.size(); ++di) {
    const vdisk_info& d = disks[di];
    if (!d.is_dynamic) continue;
    for (const vvolume_info& v : d.volume_info) {
      if (protected_only && !v.is_protected) continue;
      dynamic_volume_s& entry = out[v.guid];
      if (!entry.volume) entry.volume = &v;
      for (size_t ei = 0; ei < d.extent_info.size(); ++ei)
        if (d.extent_info[ei].offset == v.offset) {
          entry.extents.emplace(di, ei);
          break;
        }
    }
  }
  return !out.empty();
}

bool match_basic_disks(const std::vector<vdisk_info>& source, const std::vector<vdisk_info>& other,
                       std::set<std::pair<size_t, size_t>>& out) {
  out.clear();
  for (size_t si = 0; si < source.size(); ++si) {
    if (source[si].is_dynamic) continue;
    for (size_t oi = 0; oi < other.size(); ++oi)
      if (source[si] == other[oi]) {
        out.emplace(si, oi);
        break;
      }
  }
  return !out.empty();
}

}  // namespace p2v
