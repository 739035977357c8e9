// An empty virtual disk attached to this host laid out for the replica: the
// master's recorded layout copied with fresh identifiers and its volumes
// formatted, or a new layout of one partition per protected volume; each
// source volume's record learns its counterpart's names and place.
#include <cinttypes>

#include "full_system/p2v_controller.h"
#include "p2v_layout.h"
#include "p2v_text.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/vds.h"
#include "system_wrappers/vds_ops.h"
#include "system_wrappers/volume.h"
#include "system_wrappers/volume_enum.h"
#include "tlog/zktr.h"

namespace {

constexpr uint64_t partition_slack = 2097152;  // 2 MiB beside each volume
// Serves as the wait argument after initialising and as the number of attempts to bring a disk
// online before formatting.
constexpr int ready_tries = 10;
constexpr int initialize_pause_ms = 5000;
constexpr int volume_retries = 600;
const std::u16string efi_type = u"{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}";
const std::u16string winre_type = u"{DE94BBA4-06D1-4D40-A16A-BFD50179D6AC}";
const std::u16string basic_data_type = u"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}";

// Writes the 16 bytes as Windows keeps a GUID in memory: the first three fields little-endian, the
// last eight bytes in order. {EBD0A0A2-B9E5-4433-87C0-68B6B72699C7} begins A2 A0 D0 EB E5 B9 33 44
// 87 C0. Nothing here checks the size, so the buffer must already hold off + 16 bytes.
void put_guid(std::string& b, size_t off, const GUID& g) {
  p2v::layout::put(b, off, g.Data1, 4);
  p2v::layout::put(b, off + 4, g.Data2, 2);
  p2v::layout::put(b, off + 6, g.Data3, 2);
  for (int i = 0; i < 8; ++i) b[off + 8 + i] = char(g.Data4[i]);
}

// The inverse of put_guid. The first three fields go through the checked get, but the last eight
// bytes are indexed directly, so the caller must make sure that all 16 bytes are there.
GUID get_guid(const std::string& b, size_t off) {
  GUID g;
  g.Data1 = uint32_t(p2v::layout::get(b, off, 4));
  g.Data2 = uint16_t(p2v::layout::get(b, off + 4, 2));
  g.Data3 = uint16_t(p2v::layout::get(b, off + 6, 2));
  for (int i = 0; i < 8; ++i) g.Data4[i] = uint8_t(b[off + 8 + i]);
  return g;
}

// The four bytes of a signature text ("0a0b0c0d": disk order), false for
// anything but eight hexadecimal digits.
bool signature_bytes(const std::u16string& text, uint8_t out[4]) {
  if (text.size() != 8) return false;
  for (int i = 0; i < 4; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char16_t c = text[size_t(2 * i + k)];
      const int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                  : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
      // A bad digit leaves out partly written, so the caller must not use it after a false return.
      if (d < 0) return false;
      // The first digit is the high one: "7f" gives 7 * 16 + 15 = 127.
      v = v * 16 + d;
    }
    out[i] = uint8_t(v);
  }
  return true;
}

// The code area of a master boot record is its first 440 bytes; the disk signature starts right
// behind it, so copying more would carry the source's signature over. A shorter record gives what
// it has, and an empty one an empty vector.
std::vector<uint8_t> boot_code_of(const p2v::vdisk_info& d) {
  return std::vector<uint8_t>(d.mbr.begin(), d.mbr.begin() + std::min<size_t>(d.mbr.size(), 440));
}

// The new volume's names from the service's GLOBALROOT name.
void names_of(const std::u16string& device, std::u16string& name, std::u16string& guid, std::u16string& dos) {
  win32::file_system::volume v = win32::file_system::volume_from_path(device);
  name = v.name();
  guid = v.volume_guid_from_name();
  dos = v.nt_device_name();
}

std::u16string shown_name(const p2v::vvolume_info& v) {
  // A space in the letter field means that the volume has no drive letter, so its GUID is shown in
  // the log instead.
  return v.driver_letter == u' ' ? v.guid : std::u16string(1, v.driver_letter);
}

// Writes the counterpart's facts into the source volume's record.
bool record_counterpart(vds_volume_c& volume, p2v::vvolume_info& rec) {
  ZKTR_ENTRY("p2v_controller::_format_disk_volumes");
  vds_volume_prop_s prop;
  volume.refresh_property(prop);
  std::u16string name, guid, dos;
  names_of(prop.name, name, guid, dos);
  mbr_volume_path_s path;
  // This can fail, so it is done before the record is touched: on a false return the record still
  // holds what an earlier run wrote.
  if (!volume.get_mbr_basic_volume_path(path, u"")) {
    ZKTR_PRINT(TR_ERROR, "Failed to get MBR Basic volume path. Volume %s.\n", p2v::narrow(name).c_str());
    return false;
  }
  if (!rec.new_name.empty() && rec.new_name != name)
    ZKTR_PRINT(TR_DEBUG, "The volume name was changed this time, previous new name %s, current new name %s.\n",
               p2v::narrow(rec.new_name).c_str(), p2v::narrow(name).c_str());
  rec.new_guid = guid;
  rec.new_name = name;
  rec._new_dos_device_name = dos;
  // The signature is unsigned on the disk and signed in the record. The cast keeps the bits, so
  // 0xFFFFFFFF is stored as -1 and gives the same signature when cast back.
  rec.new_disk_signature = int32_t(path.signature);
  // The size is the one the new volume reports, which may differ from the size that was asked for.
  rec.new_volume_size = int64_t(prop.prop.ullSize);
  rec.new_offset = int64_t(path.offset);
  ZKTR_PRINT(TR_DEBUG, "Update the volume old name %s, new name %s, new dos name %s, Signature %u, offset %" PRIu64 "(byte).\n",
             p2v::narrow(rec.name).c_str(), p2v::narrow(name).c_str(), p2v::narrow(dos).c_str(), unsigned(path.signature),
             path.offset);
  return true;
}

}  // namespace

// Works on a copy of the recorded layout: fresh identifiers are put into the copy, the copy is
// written to the disk, then the boot code follows, and last the volumes that the new layout brings
// up are formatted. A failure on the way returns at once and leaves the disk as far as it got.
bool p2v_controller::_uni_create_default_partitions(const p2v::vdisk_info& source, uint64_t disk_number,
                                                    const std::u16string& new_signature) {
  ZKTR_ENTRY("p2v_controller::_uni_create_default_partitions");
  ZKTR_PRINT(TR_DEBUG, "Set default disk layout on new disk %d.\n", int(disk_number));
  win32::disk disk(int64_t(disk_number), 1);
  if (disk.open_failed()) {
    report("ER06003", plat::utf8_to_utf16(std::to_string(disk_number)));
    return false;
  }
  // A record without a layout cannot be copied (the master's scan fills it).
  std::string layout = source.partition;
  // The 48 head bytes must be there because the edits below write into the head without a check:
  // the signature at 8 to 11, the disk GUID at 8 to 23.
  if (layout.size() < p2v::layout::head_size) {
    ZKTR_PRINT(TR_ERROR, "The source disk %d has no layout to copy.\n", int(source.disk_no));
    return false;
  }
  namespace at = p2v::layout::at;
  // These are the layout's own values, 0 for MBR and 1 for GPT. A layout of another style passes
  // both branches and is written as recorded.
  const uint64_t style = p2v::layout::get(layout, at::style, 4);
  if (style == p2v::layout::style_mbr) {
    uint8_t bytes[4];
    if (!signature_bytes(new_signature, bytes)) {
      ZKTR_PRINT(TR_ERROR, "The new disk signature %s is no signature.\n", p2v::narrow(new_signature).c_str());
      return false;
    }
    // The bytes go in as the text orders them: for "0a0b0c0d" the byte 0a lands at offset 8 and 0d
    // at 11.
    for (int i = 0; i < 4; ++i) layout[at::signature + size_t(i)] = char(bytes[i]);
  } else if (style == p2v::layout::style_gpt) {
    // A copy with the source's GUIDs would give two disks the same identity, and Windows needs
    // them to be unique among the disks of one host.
    const GUID disk_guid = new_guid();
    ZKTR_PRINT(TR_DEBUG, "Create GPT disk with new GUID %s, Old GUID %s.\n", p2v::narrow(guid_to_wstring(disk_guid)).c_str(),
               p2v::narrow(guid_to_wstring(get_guid(layout, at::disk_guid))).c_str());
    put_guid(layout, at::disk_guid, disk_guid);
    // The count is limited to the entries the buffer really holds, which makes the unchecked GUID
    // writes fit. Entry 1 starts at 48 + 144 = 192, so its partition GUID is at 240.
    for (size_t i = 0; i < p2v::layout::entries(layout); ++i) {
      const size_t e = p2v::layout::entry(i);
      const GUID fresh = new_guid();
      ZKTR_PRINT(TR_DEBUG, "Update GPT partition with new GUID %s, Old GUID %s.\n",
                 p2v::narrow(guid_to_wstring(fresh)).c_str(),
                 p2v::narrow(guid_to_wstring(get_guid(layout, e + at::e_gpt_id))).c_str());
      const GUID type = get_guid(layout, e + at::e_gpt_type);
      // EFI system and recovery partitions become basic data partitions on the new disk. Other
      // types, such as the Microsoft reserved partition, stay as they are.
      if (type == wstring_to_guid(efi_type)) {
        ZKTR_PRINT(TR_DEBUG, "Change GUID_EFI to GUID_Pri_Partition.\n");
        put_guid(layout, e + at::e_gpt_type, wstring_to_guid(basic_data_type));
      } else if (type == wstring_to_guid(winre_type)) {
        ZKTR_PRINT(TR_DEBUG, "Change GUID_WINRE to GUID_Pri_Partition.\n");
        put_guid(layout, e + at::e_gpt_type, wstring_to_guid(basic_data_type));
      }
      // Done for every entry, whatever its type, and after the old GUID has been logged.
      put_guid(layout, e + at::e_gpt_id, fresh);
    }
  }
  if (!disk.set_layout(std::vector<uint8_t>(layout.begin(), layout.end()))) {
    ZKTR_PRINT(TR_ERROR, "Fail to set disk layout on new disk %d.\n", int(disk_number));
    return false;
  }
  // The disk is opened again after the layout is written, so the signature is read back from what
  // the disk now holds.
  win32::disk written(int64_t(disk_number), 1);
  const std::u16string current = written.get_disk_signature();
  ZKTR_PRINT(TR_DEBUG, "Current disk signature %s, New disk signature %s.\n", p2v::narrow(current).c_str(),
             p2v::narrow(new_signature).c_str());
  const std::vector<uint8_t> code = boot_code_of(source);
  // Both branches write the boot code; the signature is written with it when the disk shows
  // another one. That can be so on a GPT disk, where the layout edit above does not use
  // new_signature.
  if (current != new_signature) {
    if (!written.set_boot_code_and_signature(code, new_signature)) {
      ZKTR_PRINT(TR_ERROR, "Fail to set Master Boot Code and new disk signature on new disk %d, %s.\n",
                 int(disk_number), p2v::narrow(new_signature).c_str());
      return false;
    }
  } else if (!written.set_boot_code(code)) {
    ZKTR_PRINT(TR_ERROR, "Fail to set Master Boot Code on new disk %d.\n", int(disk_number));
    return false;
  }
  // The formatting writes the new volumes' names and places into the source's records, so the
  // caller's object changes in spite of the const parameter. An object that is itself defined
  // const must not be passed.
  if (!_format_disk_volumes(const_cast<p2v::vdisk_info&>(source), disk_number)) {
    ZKTR_PRINT(TR_ERROR, "Fail to format volumes of the disk %d.\n", int(disk_number));
    return false;
  }
  return true;
}

// Brings an empty disk online, initialises it and converts it to the given partition style. The
// disk has to be looked up twice, since the initialised disk is used through a new object.
bool p2v_controller::_uni_initialize_disk(uint64_t disk_number, uint32_t style) {
  ZKTR_ENTRY("p2v_controller::_uni_initialize_disk");
  ZKTR_PRINT(TR_DEBUG, "Initializing disk %d.\n", int(disk_number));
  IVdsDisk* found = wait_for_vds_disk(int64_t(disk_number), 1);
  if (!found) {
    ZKTR_PRINT(TR_ERROR, "Disk %d is not found or not a fix type disk.\n", int(disk_number));
    return false;
  }
  vds_disk_c disk(found);
  found->Release();
  // The read-only state is cleared first, because the initialising below has to write to the disk.
  disk.make_writable();
  if (!disk.online(1)) {
    ZKTR_PRINT(TR_ERROR, "Failed to online disk %d.\n", int(disk_number));
    return false;
  }
  if (!disk.initialize(initialize_pause_ms)) {
    ZKTR_PRINT(TR_ERROR, "Failed to initialize disk %d.\n", int(disk_number));
    return false;
  }
  // The disk may take a while to show up again after the initialising, so this lookup is given a
  // longer wait than the first.
  IVdsDisk* again = wait_for_vds_disk(int64_t(disk_number), ready_tries);
  if (!again) {
    ZKTR_PRINT(TR_ERROR, "The initialized disk %d is still not found after %d seconds.\n", int(disk_number), ready_tries);
    return false;
  }
  vds_disk_c initialized(again);
  again->Release();
  // The steps are repeated on the new object, so the conversion does not rely on the state that
  // the earlier one was left in.
  initialized.make_writable();
  if (!initialized.online(ready_tries)) {
    ZKTR_PRINT(TR_ERROR, "The initialized disk %d is still not ready after %d seconds.\n", int(disk_number), ready_tries);
    return false;
  }
  if (!initialized.convert_style(style)) {
    ZKTR_PRINT(TR_ERROR, "Failed to convert style of disk %d.\n", int(disk_number));
    return false;
  }
  return true;
}

// Lays the disk out anew instead of copying: volumes that are not protected get no partition, so
// the new disk can have fewer than the source. The records passed in are filled as the volumes are
// created, and those handled before a failure keep their new values.
bool p2v_controller::_uni_create_new_partitions(p2v::vdisk_info& source, uint64_t disk_number) {
  ZKTR_ENTRY("p2v_controller::_uni_create_new_partitions");
  ZKTR_PRINT(TR_DEBUG, "Set new disk layout on new disk %d.\n", int(disk_number));
  // This is the disk service's numbering, where 0 is unknown, 1 MBR and 2 GPT. It is not the
  // layout's numbering, where 0 is MBR and 1 GPT, so the two must not be exchanged.
  const uint32_t style = uint32_t(source.partition_style);
  if (style == 0) {
    ZKTR_PRINT(TR_ERROR, "Unknown disk style VDS_PST_UNKNOWN.\n");
    return false;
  }
  if (!_uni_initialize_disk(disk_number, style)) {
    ZKTR_PRINT(TR_ERROR, "Fail to initialize new disk %d.\n", int(disk_number));
    return false;
  }
  IVdsDisk* found = wait_for_vds_disk(int64_t(disk_number), 1);
  if (!found) {
    ZKTR_PRINT(TR_ERROR, "Disk %d is not found or not a fix type disk.\n", int(disk_number));
    return false;
  }
  vds_disk_c disk(found);
  found->Release();
  const bool mbr = style == 1;
  // Counts the partitions made, not the volumes looked at, because the skipped ones take no place
  // in the partition table.
  int created = 0;
  for (size_t i = 0; i < source.volume_info.size(); ++i) {
    p2v::vvolume_info& v = source.volume_info[i];
    if (!v.is_protected) continue;
    // A volume of 104857600 bytes gets a partition of 106954752 bytes, so what the layout takes
    // for itself does not push the volume below its expected size.
    const uint64_t size = uint64_t(v.expected_volume_size) + partition_slack;
    vds_extent_s free;
    if (!disk.find_free_extent(free, size)) {
      ZKTR_PRINT(TR_ERROR, "Failed to create partition due to no matched free extent. Need size %" PRIu64 "(byte).\n",
                 size);
      return false;
    }
    // An MBR table has room for four entries. After three primary partitions the last entry goes
    // to an extended partition, and later volumes are placed inside it. With five protected
    // volumes, three are primary and the fourth and fifth lie in the extended partition.
    if (mbr && created == 3 && !disk.has_extended_partition()) {
      ZKTR_PRINT(TR_DEBUG, "Create MBR extent partition.\n");
      vds_extent_s largest;
      if (!disk.find_free_extent(largest, 0)) {
        ZKTR_PRINT(TR_ERROR, "Failed to create partition due to no matched free extent partition.\n");
        return false;
      }
      if (!disk.create_extent_partition(largest.extent.ullOffset, largest.extent.ullSize)) {
        ZKTR_PRINT(TR_ERROR, "Failed to create extent partition.\n");
        return false;
      }
      ZKTR_PRINT(TR_DEBUG, "Create MBR extent partition successfully.\n");
      // The extent found earlier may now lie under the extended partition, so its offset is stale
      // and the search is made again.
      if (!disk.find_free_extent(free, size)) {
        ZKTR_PRINT(TR_ERROR, "Failed to create partition due to no matched free extent. Need size %" PRIu64 "(byte).\n",
                   size);
        return false;
      }
    }
    ZKTR_PRINT(TR_DEBUG, mbr ? "Create MBR partition %d for volume %s size %" PRIu64 "(byte).\n"
                             : "Create GPT partition %d for volume %s size %" PRIu64 "(byte).\n",
               int(i), p2v::narrow(shown_name(v)).c_str(), size);
    GUID volume_id;
    // The flag is 1 just for the system volume of an MBR disk. The GUID of the new volume comes
    // back in volume_id and is the way to find it below.
    if (!disk.create_partition(free.extent.ullOffset, size, volume_id, mbr && v.is_system ? 1 : 0,
                               wstring_to_guid(basic_data_type))) {
      ZKTR_PRINT(TR_ERROR, "Failed to create partition.\n");
      return false;
    }
    ++created;
    vds_volume_c volume = vds_volume_c::get_vds_volume_from_vds_guid(guid_to_wstring(volume_id));
    vds_volume_prop_s prop;
    volume.refresh_property(prop);
    std::u16string new_name, new_guid_text, dos;
    names_of(prop.name, new_name, new_guid_text, dos);
    ZKTR_PRINT(TR_DEBUG, "Create partition successfully. New Volume name : %s, Old Volume name : %s.\n",
               p2v::narrow(new_name).c_str(), p2v::narrow(v.name).c_str());
    // The format defaults are set in a copy, so the source volume's record keeps the values it was
    // scanned with.
    p2v::vvolume_info work = v;
    if (work.driver_letter == u'0' && work.cluster_size == 0) {
      work.cluster_size = 4096;
      work.fs_type = 4;
      work.allocation_unit_size = 4096;
    }
    vds_format_params_s format;
    format.type = uint32_t(work.fs_type);
    format.label = work.label;
    format.unit_size = uint32_t(work.allocation_unit_size);
    // Raised before the call, so a failed format is counted too.
    ++_volumes_formatted;
    if (!volume.format_vol(format)) {
      ZKTR_PRINT(TR_ERROR, "Failed to format volume %s.\n", p2v::narrow(new_name).c_str());
      return false;
    }
    // The properties were read before the format, so they are read again for the size. A
    // difference from the expected size is logged and is not an error.
    volume.refresh_property(prop);
    const uint64_t capacity = prop.prop.ullSize, expected = uint64_t(v.expected_volume_size);
    ZKTR_PRINT(TR_DEBUG, "Created new volume size %" PRIu64 "(byte) %s expected size %" PRIu64 "(byte).\n", capacity,
               capacity < expected ? "<" : capacity > expected ? ">" : "=", expected);
    // The counterpart goes into v, the caller's record, and not into the working copy.
    if (!record_counterpart(volume, v)) return false;
  }
  // The boot code comes last because it shares the first sector with the MBR partition table,
  // which the steps above have been changing.
  win32::disk raw(int64_t(disk_number), 1);
  if (raw.open_failed() || !raw.set_boot_code(boot_code_of(source))) {
    ZKTR_PRINT(TR_ERROR, "Fail to set Master Boot Code on new disk %d.\n", int(disk_number));
    return false;
  }
  return true;
}

// Pairs the disk's volumes with the source's records by position, so the two lists must be in the
// same order and of the same length.
bool p2v_controller::_format_disk_volumes(p2v::vdisk_info& source, uint64_t disk_number) {
  ZKTR_ENTRY("p2v_controller::_format_disk_volumes");
  ZKTR_PRINT(TR_DEBUG, "Format each volume on new attached disk %d...\n", int(disk_number));
  IVdsDisk* found = wait_for_vds_disk(int64_t(disk_number), 1);
  if (!found) return false;
  vds_disk_c disk(found);
  if (win32::get_os_version() >= win32::windows_2008) {
    make_disk_writable(found);
    ZKTR_PRINT(TR_DEBUG, "Online the disk %d.\n", int(disk_number));
    vds_disk_prop_s p;
    // A disk that is already online skips the loop. If its properties cannot be read it is treated
    // as offline and the attempts are made.
    bool online = get_disk_prop(found, p) && p.is_online();
    // Up to ten attempts with a second between them; there is no pause after the last, so the
    // pauses add up to nine seconds at most.
    for (int t = 1; !online && t <= ready_tries; ++t) {
      online = online_disk_ex(found, 1);
      if (!online && t == ready_tries)
        ZKTR_PRINT(TR_DEBUG, "Unable to online disk. Retry time %d. Code %d.\n", t, int(plat::last_error()));
      if (!online && t < ready_tries) plat::sleep_for_ms(1000);
    }
    if (!online) {
      found->Release();
      return false;
    }
  }
  found->Release();
  std::vector<vds_volume_c> volumes;
  // The volumes appear some time after the layout is written, hence the large retry count. All the
  // recorded volumes must show up, even those that are skipped below, or the positions would not
  // match.
  if (!_get_disk_volumes(disk_number, source.volume_info.size(), volumes, volume_retries)) {
    ZKTR_PRINT(TR_ERROR, "The number of volumes of disk %d do not match the input disk's. need volume number %d, actual number %d.\n",
               int(disk_number), int(source.volume_info.size()), int(volumes.size()));
    return false;
  }
  for (size_t i = 0; i < volumes.size() && i < source.volume_info.size(); ++i) {
    p2v::vvolume_info& rec = source.volume_info[i];
    // The skipped volume keeps its place in both lists, so the pairs after it stay right. Its
    // record gets no new names.
    if (!rec.is_fs_valid) {
      ZKTR_PRINT(TR_DEBUG, "Volume %s doesn't has valid file system, skip it.\n", p2v::narrow(rec.name).c_str());
      continue;
    }
    // The volume is mounted before the format, which works on a mounted volume here.
    volumes[i].mount();
    ZKTR_PRINT(TR_DEBUG, "Formatting volume %d... Label: %s, File System: %d, Unit Size: %u.\n", int(i),
               p2v::narrow(rec.label).c_str(), int(rec.fs_type), unsigned(rec.cluster_size));
    vds_format_params_s format;
    format.type = uint32_t(rec.fs_type);
    format.label = rec.label;
    format.unit_size = uint32_t(rec.cluster_size);
    ++_volumes_formatted;
    volumes[i].format_vol(format);
    if (!record_counterpart(volumes[i], rec)) return false;
  }
  return true;
}
