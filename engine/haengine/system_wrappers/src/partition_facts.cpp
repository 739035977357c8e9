#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/byte_order.h"
#include "platform/last_error.h"
#include "platform/thread_id.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"
#include "storage/volume_device.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/volume.h"
#include "system_wrappers/volume_enum.h"
#include "tlog/zktr.h"
#include "disk_guid.h"
#include "volume_calls.h"

namespace win32::file_system {
namespace {

namespace st = plat::storage;

// PARTITION_MSFT_RECOVERY_GUID
constexpr st::win_guid_s recovery_type{0xDE94BBA4, 0x06D1, 0x4D40, {0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC}};
constexpr uint32_t max_volume_number = 3000;

// The GPT partition of a type at the first extent's offset.
bool starts_partition_of_type(volume& v, const st::win_guid_s& type, std::u16string& id) {
  ZKTR_ENTRY("volume::starts_partition_of_type");
  const auto extents = v.disk_extent();
  if (extents.empty()) return false;
  disk d(extents.front().disk_number, 0);
  if (d.open_failed()) {
    ZKTR_PRINT(TR_ERROR, "Disk %d is invalid.", int(extents.front().disk_number));
    return false;
  }
  if (d.partition_style() == disk_style_mbr) {
    ZKTR_PRINT(TR_DEBUG, "Disk %d is MBR style.", int(extents.front().disk_number));
    return false;
  }
  for (const auto& p : d.get_partitions()) {
    if (p.PartitionStyle != st::PARTITION_STYLE_GPT || uint64_t(p.StartingOffset) != extents.front().starting_offset ||
        std::memcmp(&p.Gpt.PartitionType, &type, sizeof type) != 0)
      continue;
    id = guid_to_wstring(to_guid(p.Gpt.PartitionId));
    return true;
  }
  return false;
}

}  // namespace

int volume::partition_style() {
  ZKTR_ENTRY("volume::partition_style");
  const auto extents = disk_extent();
  if (extents.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to get disk extent for volume %s.", wstring_to_utf8(_name).c_str());
    return 0;
  }
  const int number = int(extents.front().disk_number);
  disk d(number, 0);
  if (d.open_failed()) {
    ZKTR_PRINT(TR_ERROR, "Volume %s on disk %d is invalid.", wstring_to_utf8(_name).c_str(), number);
    return 0;
  }
  switch (d.partition_style()) {
    case disk_style_mbr:
      ZKTR_PRINT(TR_DEBUG, "Volume %s on disk %d is MBR style.", wstring_to_utf8(_name).c_str(), number);
      return 1;
    case disk_style_gpt:
      ZKTR_PRINT(TR_DEBUG, "Volume %s on disk %d is GPT style.", wstring_to_utf8(_name).c_str(), number);
      return 2;
    default: return 0;
  }
}

bool volume::is_uefi_partiton(std::u16string& id) { return starts_partition_of_type(*this, efi_system_type, id); }

bool volume::is_winre_partiton(std::u16string& id) { return starts_partition_of_type(*this, recovery_type, id); }

bool volume::is_dynamic() {
  ZKTR_ENTRY("volume::is_dynamic");
  const auto extents = disk_extent();
  if (extents.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to get disk extent for volume %s.", wstring_to_utf8(_name).c_str());
    return false;
  }
  disk d(extents.front().disk_number, 0);
  if (d.open_failed()) {
    ZKTR_PRINT(TR_ERROR, "Volume %s on disk %d is invalid.", wstring_to_utf8(_name).c_str(),
               int(extents.front().disk_number));
    return false;
  }
  return d.is_dynamic();
}

bool volume::set_partition_type(const st::SET_PARTITION_INFORMATION_EX& info) {
  ZKTR_ENTRY("volume::set_partition_type");
  if (_open_flags != 1) return false;
  uint32_t got = 0;
  if (st::device_io_control(int(_handle.get()), st::IOCTL_DISK_SET_PARTITION_INFO_EX, &info, sizeof info, nullptr, 0,
                            &got))
    return true;
  ZKTR_PRINT(TR_ERROR, "Failed to set partition. Error Code %d.", int(plat::last_error()));
  return false;
}

bool convert_gpt_partition(uint32_t disk_number, const std::u16string& volume_name, const std::u16string& partition_id,
                           const GUID& new_type, GUID* old_type) {
  ZKTR_ENTRY("convert_gpt_partition");
  const std::string name = wstring_to_utf8(volume_name);
  ZKTR_PRINT(TR_DEBUG, "Convert GPT partition %s to %s for volume %s.", wstring_to_utf8(partition_id).c_str(),
             wstring_to_utf8(guid_to_wstring(new_type)).c_str(), name.c_str());
  st::SET_PARTITION_INFORMATION_EX info{};
  GUID current;
  {
    disk d(disk_number, 1);
    if (d.open_failed()) {
      ZKTR_PRINT(TR_ERROR, "Unable to open disk %d.", int(disk_number));
      return false;
    }
    const std::vector<uint8_t> layout = d.get_layout_bytes();
    if (layout.size() < st::drive_layout_size(0)) return false;
    const auto* head = reinterpret_cast<const st::DRIVE_LAYOUT_INFORMATION_EX*>(layout.data());
    if (head->PartitionStyle != st::PARTITION_STYLE_GPT) {
      ZKTR_PRINT(TR_DEBUG, "Disk type is MBR. Do not support this function.");
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Find partition for %s.", wstring_to_utf8(partition_id).c_str());
    const GUID id = wstring_to_guid(partition_id);
    const st::PARTITION_INFORMATION_EX* entry = nullptr;
    const size_t room = (layout.size() - st::drive_layout_size(0)) / sizeof(st::PARTITION_INFORMATION_EX);
    for (size_t i = 0; i < std::min<size_t>(head->PartitionCount, room) && !entry; ++i)
      if (to_guid(head->PartitionEntry[i].Gpt.PartitionId) == id) entry = &head->PartitionEntry[i];
    if (!entry) {
      ZKTR_PRINT(TR_ERROR, "Unable to find the update partition.");
      return false;
    }
    current = to_guid(entry->Gpt.PartitionType);
    if (current == new_type) {
      ZKTR_PRINT(TR_DEBUG, "Partition of %s is same as the expected type %s.", wstring_to_utf8(partition_id).c_str(),
                 wstring_to_utf8(guid_to_wstring(new_type)).c_str());
      if (old_type) *old_type = current;
      return true;
    }
    info.PartitionStyle = entry->PartitionStyle;
    info.Gpt = entry->Gpt;
    info.Gpt.PartitionType = from_guid(new_type);
  }
  ZKTR_PRINT(TR_DEBUG, "Converting GPT partition from %s to %s.", wstring_to_utf8(guid_to_wstring(current)).c_str(),
             wstring_to_utf8(guid_to_wstring(new_type)).c_str());
  for (int attempt = 0; attempt < convert_tries; ++attempt) {
    volume v(volume_name, 1);
    if (!v.handle().valid()) {
      plat::sleep_ms(convert_pause_ms);
      continue;
    }
    if (v.set_partition_type(info)) {
      if (attempt)
        ZKTR_PRINT(TR_DEBUG, "Converting GPT partition succeeded after %d retries.", attempt);
      else
        ZKTR_PRINT(TR_DEBUG, "Converting GPT partition succeeded.");
      if (old_type) *old_type = current;
      return true;
    }
    if (!v.is_mounted()) v.ensure_mounted();
  }
  ZKTR_PRINT(TR_ERROR, "Failed to update partition after %d tries", convert_tries);
  return false;
}

bool mbr_signature_and_offset(volume& v, uint8_t identity[mbr_identity_size]) {
  ZKTR_ENTRY("mbr_signature_and_offset");
  const auto extents = v.disk_extent();
  const std::string name = wstring_to_utf8(v.name());
  if (extents.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to get disk extent for volume %s.", name.c_str());
    return false;
  }
  const int number = int(extents.front().disk_number);
  ZKTR_PRINT(TR_DEBUG, "Volume %s on disk %d.", name.c_str(), number);
  disk d(number, 0);
  if (d.open_failed()) {
    ZKTR_PRINT(TR_ERROR, "Volume %s on disk %d is invalid.", name.c_str(), number);
    return false;
  }
  uint8_t signature[4] = {};
  if (d.get_disk_signature(signature).empty()) return false;
  const uint64_t offset = v.fist_disk_offset(number);
  std::memcpy(identity, signature, 4);
  le_n::put64(identity + 4, offset);
  return true;
}

bool harddisk_volumes_on_disk(uint32_t disk_number, std::vector<std::u16string>& devices) {
  devices.clear();
  // The device numbers the disks' volumes have, in order: each of the range tried in turn
  // would cost a look through the disks for every number no volume has.
  std::vector<uint32_t> numbers;
  static constexpr std::string_view prefix = "\\Device\\HarddiskVolume";
  for (const std::string& guid_name : st::model_volume_guid_names()) {
    st::model_volume_name_s m;
    if (!st::find_model_volume(utf8_to_wstring(guid_name), &m) || m.device.rfind(prefix, 0) != 0) continue;
    const uint32_t n = uint32_t(std::strtoul(m.device.c_str() + prefix.size(), nullptr, 10));
    if (n < max_volume_number) numbers.push_back(n);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  for (uint32_t n : numbers) {
    const std::u16string device = u"\\Device\\HarddiskVolume" + utf8_to_wstring(std::to_string(n));
    volume v(u"\\\\?\\GLOBALROOT" + device + u"\\", 0);
    if (!v.handle().valid()) continue;
    const auto extents = v.disk_extent();
    if (std::any_of(extents.begin(), extents.end(),
                    [&](const disk_extent_s& e) { return e.disk_number == disk_number; }))
      devices.push_back(device);
  }
  return true;
}

bool find_uefi_partition_on_disk(uint32_t disk_number, std::u16string& path, std::u16string& id) {
  std::vector<std::u16string> devices;
  harddisk_volumes_on_disk(disk_number, devices);
  for (const auto& d : devices) {
    const std::u16string p = u"\\\\?\\GLOBALROOT" + d + u"\\";
    volume v(p, 0);
    if (v.is_uefi_partiton(id)) {
      path += p;
      return true;
    }
  }
  return false;
}

bool volumes_on_disk(uint32_t disk_number, std::vector<std::u16string>& names) {
  std::vector<volume> kept;
  for (auto& v : enum_volumes()) {
    const auto extents = v.disk_extent();
    if (std::any_of(extents.begin(), extents.end(),
                    [&](const disk_extent_s& e) { return e.disk_number == disk_number; }))
      kept.push_back(v);
  }
  std::u16string path, id;
  if (find_uefi_partition_on_disk(disk_number, path, id) &&
      std::none_of(kept.begin(), kept.end(), [&](const volume& v) { return v.name() == path; }))
    kept.emplace_back(path, 0);
  // Insertion by lies_before keeps the order of volumes it does not separate.
  std::vector<volume*> order;
  for (auto& v : kept) {
    auto at = order.end();
    for (auto it = order.begin(); it != order.end(); ++it)
      if (lies_before(v, **it)) {
        at = it;
        break;
      }
    order.insert(at, &v);
  }
  names.clear();
  for (const auto* v : order) names.push_back(v->name());
  return true;
}

}  // namespace win32::file_system
