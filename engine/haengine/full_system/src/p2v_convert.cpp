// A machine with dynamic disks described as basic disks for a virtual
// platform: one new disk per protected dynamic volume (system and boot
// together where they shared a disk), the basic disks carried over, the
// source description kept as the chained record.
#include <map>
#include <vector>

#include "full_system/p2v_common_def.h"
#include "p2v_layout.h"
#include "p2v_text.h"
#include "system_wrappers/guid_text.h"
#include "tlog/zktr.h"

namespace p2v {

namespace {

constexpr int64_t mib = 0x100000;
constexpr int64_t reserved_size = 0x8000000;  // 128 MiB
const std::u16string efi_type = u"{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}";
const std::u16string msr_type = u"{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}";
const std::u16string data_type = u"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}";
const std::u16string recovery_type = u"{DE94BBA4-06D1-4D40-A16A-BFD50179D6AC}";
constexpr size_t max_file_name_units = 259;

struct mbr_entry_s {
  int64_t start, length;
  uint8_t boot;
  uint32_t hidden;
};

struct gpt_entry_s {
  int64_t start, length;
  const std::u16string* type;
  const char16_t* name;
};

void put_guid(std::string& b, size_t off, const GUID& g) {
  layout::put(b, off, g.Data1, 4);
  layout::put(b, off + 4, g.Data2, 2);
  layout::put(b, off + 6, g.Data3, 2);
  for (int i = 0; i < 8; ++i) b[off + 8 + i] = char(g.Data4[i]);
}

GUID get_guid(const std::string& b, size_t off) {
  GUID g;
  g.Data1 = uint32_t(layout::get(b, off, 4));
  g.Data2 = uint16_t(layout::get(b, off + 4, 2));
  g.Data3 = uint16_t(layout::get(b, off + 6, 2));
  for (int i = 0; i < 8; ++i) g.Data4[i] = off + 8 + i < b.size() ? uint8_t(b[off + 8 + i]) : 0;
  return g;
}

std::string mbr_layout(uint32_t signature, const std::vector<mbr_entry_s>& entries) {
  namespace at = layout::at;
  std::string b(layout::entry(4), '\0');
  layout::put(b, at::style, layout::style_mbr, 4);
  layout::put(b, at::count, 4, 4);
  layout::put(b, at::signature, signature, 4);
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t e = layout::entry(i);
    layout::put(b, e + at::e_style, layout::style_mbr, 4);
    layout::put(b, e + at::e_start, uint64_t(entries[i].start), 8);
    layout::put(b, e + at::e_length, uint64_t(entries[i].length), 8);
    layout::put(b, e + at::e_number, i + 1, 4);
    b[e + at::e_mbr_type] = 7;
    b[e + at::e_mbr_boot] = char(entries[i].boot);
    b[e + at::e_mbr_recognized] = 1;
    layout::put(b, e + at::e_mbr_hidden, entries[i].hidden, 4);
  }
  return b;
}

std::string gpt_layout(const GUID& disk_guid, int64_t disk_size, int64_t sector, const std::vector<gpt_entry_s>& entries) {
  namespace at = layout::at;
  std::string b(layout::entry(entries.size()), '\0');
  layout::put(b, at::style, layout::style_gpt, 4);
  layout::put(b, at::count, entries.size(), 4);
  put_guid(b, at::disk_guid, disk_guid);
  layout::put(b, at::first_usable, uint64_t(sector * 34), 8);
  layout::put(b, at::usable_length, uint64_t(disk_size - sector * 67), 8);
  layout::put(b, at::max_count, 128, 4);
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t e = layout::entry(i);
    layout::put(b, e + at::e_style, layout::style_gpt, 4);
    layout::put(b, e + at::e_start, uint64_t(entries[i].start), 8);
    layout::put(b, e + at::e_length, uint64_t(entries[i].length), 8);
    layout::put(b, e + at::e_number, i + 1, 4);
    put_guid(b, e + at::e_gpt_type, wstring_to_guid(*entries[i].type));
    put_guid(b, e + at::e_gpt_id, new_guid());
    const std::u16string name = entries[i].name;
    for (size_t c = 0; c < name.size() && c < 36; ++c) layout::put(b, e + at::e_gpt_name + 2 * c, name[c], 2);
  }
  return b;
}

// The common start of both builders: size, geometry and emptied lists. False
// for a geometry that gives no cylinder size.
bool resize_disk(vdisk_info& disk, const vvolume_info& located, int64_t size, int32_t protected_volumes) {
  ZKTR_ENTRY("p2v_disks_info::convert_dynamic_disks_info_to_basic");
  for (size_t i = 0; i < disk.volume_info.size(); ++i)
    if (disk.volume_info[i].vds_guid == located.vds_guid) {
      ZKTR_PRINT(TR_DEBUG, "Convert layout for the volume index %d on disk %d.\n", int(i + 1), disk.disk_no);
      break;
    }
  const uint32_t cylinder =
      uint32_t(disk.sectors_per_track) * uint32_t(disk.tracks_per_cylinder) * uint32_t(disk.bytes_per_sector);
  if (disk.bytes_per_sector <= 0 || cylinder == 0) {
    ZKTR_PRINT(TR_ERROR, "Disk %d has no geometry to lay out.\n", disk.disk_no);
    return false;
  }
  size &= ~int64_t(0xfff);
  disk.new_disk_size = disk.disk_size = size;
  disk.cylinders = size / int64_t(cylinder);
  disk.volume_info.clear();
  disk.extent_info.clear();
  disk.partition_info.clear();
  disk.protected_volume_num = protected_volumes;
  return true;
}

int32_t volume_index(const vdisk_info& disk, const vvolume_info& v) {
  for (size_t i = 0; i < disk.volume_info.size(); ++i)
    if (disk.volume_info[i].vds_guid == v.vds_guid) return int32_t(i + 1);
  return 0;
}

// The disk GUID from a volume's VDS identifier; its first 32 bits become the
// volumes' signature and the disk's signature text.
GUID take_disk_guid(vdisk_info& disk, const std::u16string& vds_guid, std::vector<vvolume_info*> volumes) {
  const GUID g = wstring_to_guid(vds_guid);
  for (vvolume_info* v : volumes) v->disk_signature = int32_t(g.Data1);
  static const char16_t hex[] = u"0123456789abcdef";
  disk.signature.clear();
  for (int shift = 28; shift >= 0; shift -= 4) disk.signature.push_back(hex[(g.Data1 >> shift) & 0xf]);
  return g;
}

// "%02d" of the pattern filled with n; no other conversion is taken from
// the pattern, which comes from the stored record.
bool file_name_for(const std::u16string& pattern, int32_t n, std::u16string& out) {
  const size_t at = pattern.find(u"%02d");
  if (at == std::u16string::npos) return false;
  std::u16string number;
  const std::string digits = (n < 10 ? "0" : "") + std::to_string(n);
  for (char c : digits) number.push_back(char16_t(c));
  out = pattern.substr(0, at) + number + pattern.substr(at + 4);
  return out.size() <= max_file_name_units;
}

std::u16string bare_guid(const std::u16string& text) { return lower(guid_to_wstring(wstring_to_guid(text), true)); }

}  // namespace

bool p2v_disks_info::_create_sys_boot_disk_layout(vdisk_info& disk, vvolume_info system, vvolume_info boot) {
  const int64_t b = disk.bytes_per_sector, s = system.volume_size, t = boot.volume_size;
  const bool gpt = disk.partition_style == 2;
  const int32_t index = volume_index(disk, boot);
  const int64_t size = gpt ? b * 16384 + reserved_size + s + t : b * 8192 + s + t;
  if (!resize_disk(disk, boot, size, 2)) return false;
  if (disk.partition_style == 0 || disk.partition_style == 1) {
    const mbr_entry_s first{b * 63, s + b * 8, 1, 63};
    const int64_t second_start = first.start + first.length;
    disk.partition = mbr_layout(uint32_t(disk.disk_no) << 16 | uint32_t(index),
                                {first, {second_start, t + b * 8, 0, uint32_t(second_start / b)}});
    system.offset = first.start;
    boot.offset = second_start;
  } else if (gpt) {
    const GUID g = take_disk_guid(disk, boot.vds_guid, {&system, &boot});
    const int64_t efi_length = s + b * 8192;
    disk.partition = gpt_layout(g, disk.disk_size, b,
                                {{mib, efi_length, &efi_type, u"EFI system partition"},
                                 {mib + efi_length, reserved_size, &msr_type, u"Microsoft reserved partition"},
                                 {mib + efi_length + reserved_size, t + b * 128, &data_type, u"Basic data partition"}});
  } else {
    disk.partition.clear();
  }
  disk.volume_info.push_back(std::move(system));
  disk.volume_info.push_back(std::move(boot));
  return true;
}

bool p2v_disks_info::_create_disk_layout_for_single_volume(vdisk_info& disk, vvolume_info volume, bool recovery) {
  const int64_t b = disk.bytes_per_sector, v = volume.volume_size;
  const bool gpt = disk.partition_style == 2;
  const int32_t index = volume_index(disk, volume);
  const int64_t size = gpt ? (volume.is_system ? b * 16384 : b * 8192) + reserved_size + v : b * 8192 + v;
  if (!resize_disk(disk, volume, size, 1)) return false;
  if (disk.partition_style == 0 || disk.partition_style == 1) {
    const mbr_entry_s only{b * 63, v + b * 8, uint8_t(volume.is_system ? 1 : 0), 63};
    disk.partition = mbr_layout(uint32_t(disk.disk_no) << 16 | uint32_t(index), {only});
    volume.offset = only.start;
  } else if (gpt) {
    const GUID g = take_disk_guid(disk, volume.vds_guid, {&volume});
    if (volume.is_system) {
      const int64_t efi_length = v + b * 8192;
      disk.partition = gpt_layout(g, disk.disk_size, b,
                                  {{mib, efi_length, &efi_type, u"EFI system partition"},
                                   {mib + efi_length, reserved_size, &msr_type, u"Microsoft reserved partition"}});
      volume.offset = mib;
    } else {
      disk.partition = gpt_layout(g, disk.disk_size, b,
                                  {{mib, reserved_size, &msr_type, u"Microsoft reserved partition"},
                                   {mib + reserved_size, v + b * 128, recovery ? &recovery_type : &data_type,
                                    u"Basic data partition"}});
      volume.offset = mib + reserved_size;
    }
  } else {
    disk.partition.clear();
  }
  disk.volume_info.push_back(std::move(volume));
  return true;
}

bool p2v_disks_info::convert_dynamic_disks_info_to_basic(const p2v_disks_info& source, p2v_disks_info& target) {
  ZKTR_ENTRY("p2v_disks_info::convert_dynamic_disks_info_to_basic");
  target.copy_from(source);
  struct placed_s {
    const vvolume_info* volume;
    size_t disk;
  };
  std::vector<placed_s> order;
  std::set<std::u16string> seen;
  std::map<size_t, const vdisk_info*> basic;
  std::map<std::u16string, int64_t> recovery;  // bare partition GUID -> start
  const std::vector<vdisk_info>& disks = source._vsys_info.disks;
  for (size_t i = 0; i < disks.size(); ++i) {
    const vdisk_info& d = disks[i];
    if (!d.is_dynamic) {
      basic[i] = &d;
      continue;
    }
    for (const vvolume_info& v : d.volume_info) {
      if (!v.is_protected || !seen.insert(v.vds_guid).second) continue;
      if (v.is_system) {
        order.insert(order.begin(), {&v, i});
      } else if (v.is_boot) {
        const bool system_placed = !order.empty() && order.front().volume->is_system;
        order.insert(order.begin(), {&v, i});
        if (system_placed) std::swap(order[0], order[1]);
      } else {
        order.push_back({&v, i});
      }
    }
    if (d.disk_part_type == 1) {
      for (size_t e = 0; e < layout::entries(d.partition); ++e) {
        const size_t at = layout::entry(e);
        if (get_guid(d.partition, at + layout::at::e_gpt_type) == wstring_to_guid(recovery_type))
          recovery[lower(guid_to_wstring(get_guid(d.partition, at + layout::at::e_gpt_id), true))] =
              int64_t(layout::get(d.partition, at + layout::at::e_start, 8));
      }
    }
  }
  std::vector<vdisk_info>& out = target._vsys_info.disks;
  out.clear();
  int32_t next = 0;
  if (const auto zero = basic.find(0); zero != basic.end() && zero->second->has_system_volume()) {
    out.push_back(*zero->second);
    out.back().disk_no = next++;
    basic.erase(zero);
  }
  if (order.size() >= 2 && order[0].volume->is_system && order[1].volume->is_boot && !order[1].volume->is_system &&
      order[0].disk == order[1].disk) {
    vdisk_info disk = disks[order[0].disk];
    if (!_create_sys_boot_disk_layout(disk, *order[0].volume, *order[1].volume)) {
      ZKTR_PRINT(TR_ERROR, "Fail to create disk layout for system partition and boot volume. \n");
      return false;
    }
    disk.disk_no = next++;
    out.push_back(std::move(disk));
    order.erase(order.begin(), order.begin() + 2);
  }
  for (const placed_s& p : order) {
    vdisk_info disk = disks[p.disk];
    const auto r = recovery.find(bare_guid(p.volume->guid));
    const bool is_recovery = disk.disk_part_type == 1 && r != recovery.end() && r->second == p.volume->offset;
    if (!_create_disk_layout_for_single_volume(disk, *p.volume, is_recovery)) {
      ZKTR_PRINT(TR_ERROR, "Fail to create disk layout for single volume.\n");
      return false;
    }
    disk.disk_no = next++;
    out.push_back(std::move(disk));
  }
  for (const auto& [index, d] : basic) {
    out.push_back(*d);
    out.back().disk_no = next++;
  }
  const std::u16string pattern = target._vdisk_map.count(0) ? target._vdisk_map[0] : std::u16string();
  target._vm_record.vhd_files.clear();
  for (int32_t n = 0; n < next; ++n) {
    std::u16string name;
    if (!file_name_for(pattern, n, name)) {
      ZKTR_PRINT(TR_ERROR, "The disk file name pattern %s cannot name disk %d.\n", narrow(pattern).c_str(), n);
      return false;
    }
    target._vdisk_map[n] = name;
    target._vm_record.vhd_files.push_back(name);
  }
  auto chained = std::make_unique<p2v_disks_info>();
  chained->copy_from(source);
  target._master_disks_info = std::move(chained);
  return true;
}

}  // namespace p2v
