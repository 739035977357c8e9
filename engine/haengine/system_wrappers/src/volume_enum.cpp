/*
 * Lists the machine's volumes by GUID name and derives the other listings from that list.
 * find_volume_names merges the disk images' volumes with the drive table, the enumerations filter
 * the names by drive type, and open_all turns them into volume objects. On a UEFI boot the system
 * partition's path, read from the registry, is appended after the filtering. The lookups by
 * device, drive and disk build a fresh list on each call, so no listing is kept between calls.
 */
#include "system_wrappers/volume_enum.h"

#include <strings.h>

#include <algorithm>

#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "storage/volume_device.h"
#include "system_wrappers/reg_key.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/wide_text.h"
#include "tlog/zktr.h"
#include "utl/sys_info.h"
#include "volume_calls.h"

namespace win32::file_system {
namespace {

using std::u16string;

bool starts_with_ignoring_case(const u16string& s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && same_text_ignoring_case(std::u16string_view(s).substr(0, prefix.size()), prefix);
}

// An empty device name, which is what a query without an answer gives, counts as no shadow copy,
// so such a volume stays listed.
bool is_shadow_copy(const u16string& device) { return device.find(u"HarddiskVolumeShadowCopy") != u16string::npos; }

// FindFirstVolumeW / FindNextVolumeW: the volumes of the disk images, then the
// volumes of the drive table not among them (shadow copies are no volumes of
// this list), each once by its GUID name.
std::vector<u16string> find_volume_names() {
  std::vector<u16string> out;
  const auto add = [&](const u16string& name) {
    if (name.empty() || is_shadow_copy(query_dos_device_w(name.substr(4, name.size() - 5)))) return;
    if (std::none_of(out.begin(), out.end(), [&](const u16string& o) { return same_text_ignoring_case(o, name); }))
      out.push_back(name);
  };
  for (const auto& g : plat::storage::model_volume_guid_names()) add(utf8_to_wstring(g));
  for (const auto& n : plat::volume_table_names()) {
    std::string g;
    if (plat::get_volume_name_for_volume_mount_point(n.size() == 3 ? n : "\\\\?\\" + n + "\\", &g))
      add(utf8_to_wstring(g));
  }
  return out;
}

std::vector<volume> open_all(const std::vector<u16string>& names) {
  std::vector<volume> out;
  out.reserve(names.size() + 1);
  for (const auto& n : names) out.emplace_back(n, 0);
  return out;
}

// The UEFI system partition's path when this machine has one to add.
u16string uefi_system_partition() {
  return sys_info_n::is_uefi_boot() ? get_system_volume_global_root_name() : u16string();
}

std::vector<u16string> fixed_names() {
  std::vector<u16string> out;
  for (const auto& n : find_volume_names())
    if (get_drive_type_w(n) == plat::DRIVE_FIXED) out.push_back(n);
  // Appended without the drive type test and under a GLOBALROOT path, so callers cannot rely on
  // each name having the Volume{...} form.
  if (const u16string sp = uefi_system_partition(); !sp.empty()) out.push_back(sp);
  return out;
}

}  // namespace

std::vector<volume> enum_all_volumes() {
  auto names = find_volume_names();
  if (const u16string sp = uefi_system_partition(); !sp.empty()) names.push_back(sp);
  return open_all(names);
}

std::vector<volume> enum_volumes() { return open_all(fixed_names()); }

bool enum_fixed_volume_names(std::vector<u16string>& names) {
  // Replaces what the caller had in names; an empty list still counts as success.
  names = fixed_names();
  return true;
}

std::vector<volume> enum_cdrom_volumes() {
  std::vector<u16string> names;
  for (const auto& n : find_volume_names())
    if (get_drive_type_w(n) == plat::DRIVE_CDROM) names.push_back(n);
  return open_all(names);
}

bool get_fixed_volumes_dos_device_name(std::vector<u16string>& devices) {
  devices.clear();
  // QueryDosDeviceW without a name: the drives' devices, then the volumes'.
  std::vector<u16string> listed;
  std::vector<std::string> roots;
  plat::get_logical_drive_strings(&roots);
  for (const auto& r : roots) listed.push_back(query_dos_device_w(utf8_to_wstring(r.substr(0, 2))));
  for (const auto& n : find_volume_names()) listed.push_back(query_dos_device_w(n.substr(4, n.size() - 5)));
  static constexpr std::u16string_view prefix = u"\\Device\\";
  for (const auto& d : listed) {
    // An empty answer from the device query drops out here too.
    if (d.compare(0, prefix.size(), prefix) != 0) continue;
    const u16string name = d.substr(prefix.size());
    // The shadow copy prefix itself begins with HarddiskVolume, hence the second test:
    // HarddiskVolume3 stays, HarddiskVolumeShadowCopy3 goes.
    if (!starts_with_ignoring_case(name, u"HarddiskVolume") ||
        starts_with_ignoring_case(name, u"HarddiskVolumeShadowCopy"))
      continue;
    // A drive letter and a GUID name can lead to the same device, which is kept once, at its first
    // place.
    if (std::find(devices.begin(), devices.end(), d) == devices.end()) devices.push_back(d);
  }
  return true;
}

// Turns a registry value such as \Device\HarddiskVolume1 into
// \\?\GLOBALROOT\Device\HarddiskVolume1\. Empty when the key or the value cannot be read, which
// callers test before using it.
u16string get_system_volume_global_root_name() {
  ZKTR_ENTRY("get_system_volume_global_root_name");
  const registry::key k(u"SYSTEM\\Setup", plat::HKEY_LOCAL_MACHINE, plat::KEY_QUERY_VALUE);
  if (k.status() != 0) {
    ZKTR_PRINT(TR_DEBUG, "Unable to get open registry key SYSTEM\\Setup. Error Code: %d.", int(k.status()));
    return {};
  }
  char16_t buf[130] = {};
  uint32_t type = 0, size = sizeof buf;
  if (!k.get_value(u"SystemPartition", &type, buf, &size)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to get open registry key SystemPartition. Error Code: %d.", int(plat::last_error()));
    return {};
  }
  // The value need not end in a NUL: never past what was read.
  const size_t units = std::min<size_t>(size / 2, 130);
  u16string value(buf, std::find(buf, buf + units, u'\0'));
  const u16string out = u"\\\\?\\GLOBALROOT" + value + u"\\";
  ZKTR_PRINT(TR_DEBUG, "Found System volume dos device name %s.", wstring_to_utf8(out).c_str());
  return out;
}

u16string system_volume_name() {
  for (auto& v : enum_volumes())
    if (v.is_system_volume()) return v.name();
  return {};
}

volume volume_from_path(const u16string& device_path) {
  // Upper case comes before the prefix test, so a path beginning \\?\globalroot is recognised as
  // well.
  u16string want = upper_ascii(device_path);
  static constexpr std::u16string_view globalroot = u"\\\\?\\GLOBALROOT";
  if (want.compare(0, globalroot.size(), globalroot) == 0) want = want.substr(globalroot.size());
  for (auto& v : enum_volumes())
    if (upper_ascii(v.nt_device_name()) == want) return v;
  // No match gives a volume with an empty name, not an error; the caller has to check for it.
  return volume(u"", 0);
}

std::map<u16string, u16string> device_to_drive_map() {
  std::map<u16string, u16string> out;
  // Two listed volumes can have the same device name; appending keeps a later one with an empty
  // drive path from wiping the path found before.
  for (auto& v : enum_all_volumes()) out[v.nt_device_name()] += v.drive_path();
  return out;
}

volumes_by_disk_t group_volumes_by_disk(std::vector<volume>& volumes) {
  std::map<u16string, std::vector<disk_extent_s>> extents;
  for (auto& v : volumes)
    if (v.drive_type() == 0) extents[v.name()] = v.disk_extent();
  volumes_by_disk_t out;
  // A volume spanning disks 0 and 1 is entered under both, each time with the extent on that disk.
  for (const auto& [name, list] : extents)
    for (const auto& e : list) out[e.disk_number].emplace_back(name, e);
  for (auto& [disk, list] : out)
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.second.starting_offset < b.second.starting_offset; });
  return out;
}

// One extent on a wanted disk is enough to keep a volume, and the grouping then uses all its
// extents: for {0}, a volume spanning disks 0 and 1 also brings in an entry for disk 1.
volumes_by_disk_t fixed_volumes_by_disk(const std::set<uint32_t>& disks) {
  std::vector<volume> kept;
  for (auto& v : enum_volumes()) {
    const auto extents = v.disk_extent();
    if (std::any_of(extents.begin(), extents.end(), [&](const disk_extent_s& e) { return disks.count(e.disk_number); }))
      kept.push_back(v);
  }
  return group_volumes_by_disk(kept);
}

// One pair of extents on a shared disk decides. This is no ordering to sort by: with a at offsets
// 0 and 300 and b at 100, each lies before the other. False may also mean that they share no disk.
bool lies_before(volume& a, volume& b) {
  const auto ea = a.disk_extent(), eb = b.disk_extent();
  for (const auto& x : ea)
    for (const auto& y : eb)
      if (x.disk_number == y.disk_number && x.starting_offset < y.starting_offset) return true;
  return false;
}

}  // namespace win32::file_system
