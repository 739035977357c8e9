// The agreed layout written to the local disks: each mapped disk cleaned,
// given its style and partitioned in the plan's order, the source's boot
// code put into its first sector; or, when the disks already hold the
// source layout, kept. Either way each new volume is recorded against the
// source volume it restores, in the volume-map file.
#include <algorithm>
#include <cinttypes>

#include "full_system_ops/p2v_bmr_restore_controller.h"
#include "platform/clock.h"
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/unique_fd.h"
#include "platform/volumes.h"
#include "platform/utf.h"
#include "storage_utilities/vds_disk.h"
#include "storage_utilities/vds_volume.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/vds_ops.h"
#include "system_wrappers/volume.h"
#include "system_wrappers/volume_enum.h"
#include "tlog/zktr.h"

using namespace bmr;

namespace {

// Turns the agreed disk mapping into partitions and a saved volume map. set_disk_layout takes one
// of two routes: with an exact match the local partitions stay and are paired with the source's;
// otherwise the whole plan is checked before the first disk is cleaned, and the disks are then
// applied one by one until one fails. Both routes fill _volume_map and _layout_volume_entries, and
// the map is saved once the route has succeeded. The mappings, the source's master disks and the
// list of locked disks are only read here, so they must be in place first.
constexpr size_t boot_code_bytes = 440;
constexpr size_t max_entries = 128;
constexpr off_t max_map_bytes = 64 << 20;

std::string a8(const std::u16string& s) { return plat::utf16_to_utf8(s); }

// Also true for a disk with no partitions, since all_of over an empty list is true; such a disk is
// neither checked for size nor written.
bool only_free_or_reserved(const dest_disk_layout_s& d) {
  return std::all_of(d.partitions.begin(), d.partitions.end(), [](const layout_partition_s& p) {
    return p.partition_type == pt_free || p.partition_type == pt_reserved;
  });
}

vds_disk_c find_disk(int64_t number, int tries) {
  IVdsDisk* found = wait_for_vds_disk(number, tries);
  vds_disk_c disk(found);
  // Gives back the reference that the wait returned, so the code relies on the wrapper holding one
  // of its own. When nothing was found the wrapper is built from null, and callers test is_valid
  // before using it.
  if (found) found->Release();
  return disk;
}

}  // namespace

std::u16string p2v_bmr_restore_controller::volume_map_path() const {
  ZKTR_ENTRY("p2v_bmr_restore_controller::volume_map_path");
  return _working_dir + _key + u"_volume_map.dat";
}

// Runs before any disk is written, so a plan that cannot work costs no data. Locked disks pass
// unchecked because set_disk_layout_with_init does not write to them either.
bool p2v_bmr_restore_controller::check_plan() const {
  ZKTR_ENTRY("p2v_bmr_restore_controller::check_plan");
  for (const auto& [n, d] : _layout_mapping) {
    if (std::find(_locked_disks.begin(), _locked_disks.end(), n) != _locked_disks.end()) continue;
    if (d.partitions.size() > max_entries) {
      ZKTR_PRINT(TR_ERROR, "The layout of local disk %d has %d partitions, more than %d.\n", int(n),
                 int(d.partitions.size()), int(max_entries));
      return false;
    }
    if (only_free_or_reserved(d)) continue;
    auto size = _local_sizes.find(n);
    if (size == _local_sizes.end()) {
      ZKTR_PRINT(TR_ERROR, "The layout names local disk %d, which this machine does not have.\n", int(n));
      return false;
    }
    uint64_t total = 0;
    for (const layout_partition_s& p : d.partitions) {
      // A type outside this range has to be refused here: _apply_disk would take it for an
      // ordinary volume and create a basic data partition.
      if (p.partition_type < pt_primary || p.partition_type > pt_free) {
        ZKTR_PRINT(TR_ERROR, "The layout of local disk %d has a partition of unknown type %d.\n", int(n),
                   int(p.partition_type));
        return false;
      }
      // An extended partition only encloses logical ones, so counting it as well as them would
      // charge the same space twice. Free space claims nothing.
      if (p.partition_type == pt_extended || p.partition_type == pt_free) continue;
      // Compares with the space left instead of adding first, so a huge size cannot wrap the
      // 64-bit total. On a disk of 100 bytes with 60 planned, 40 are left and a partition of 50 is
      // refused. The min keeps the subtraction from going below zero.
      if (p.partition_size > size->second - std::min(size->second, total)) {
        ZKTR_PRINT(TR_ERROR, "The partitions planned on local disk %d do not fit its %" PRIu64 " bytes.\n", int(n),
                   size->second);
        return false;
      }
      total += p.partition_size;
    }
  }
  return true;
}

bool p2v_bmr_restore_controller::set_disk_layout(const p2v::vsystem_info& source) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::set_disk_layout");
  ZKTR_PRINT(TR_DEBUG, "Set destination disks layout.\n");
  if (!(_has_exact_match ? set_disk_layout_without_init(source) : set_disk_layout_with_init(source))) return false;
  // Tells whoever reads the map whether the disks were wiped and partitioned anew or kept as they
  // were.
  _volume_map.disks_initialized = !_has_exact_match;
  if (!_save_volumes_mapping()) {
    ZKTR_PRINT(TR_ERROR, "Failed to save volume map information.\n");
    return false;
  }
  return true;
}

bool p2v_bmr_restore_controller::_clean_disk(int64_t number) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_clean_disk");
  ZKTR_PRINT(TR_DEBUG, "Cleaning disk %d.\n", int(number));
  vds_disk_c disk = find_disk(number, 1);
  if (!disk.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Disk %d is not found or not a fix type disk.\n", int(number));
    return false;
  }
  vds_disk_prop_s prop;
  disk.refresh_property(prop);
  // A read-only or offline disk cannot be cleaned, so both states are lifted first. Once
  // clean_disk has run the old partitions are gone, and a failure after it does not bring them
  // back.
  disk.make_writable();
  if (!disk.online(1)) {
    ZKTR_PRINT(TR_ERROR, "Failed to online disk %d.\n", int(number));
    return false;
  }
  if (!disk.clean_disk()) {
    ZKTR_PRINT(TR_ERROR, "Failed to clean disk %d.\n", int(number));
    return false;
  }
  if (!disk.initialize(0)) {
    ZKTR_PRINT(TR_ERROR, "Failed to initialize disk %d.\n", int(number));
    return false;
  }
  return true;
}

// The style is 1 for MBR and 2 for GPT, as _apply_disk passes it. The disk is cleaned first, then
// looked up afresh on each pass, because the conversion should start from a disk whose new state
// is already visible.
bool p2v_bmr_restore_controller::_initialize_disk(int64_t number, uint32_t style) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_initialize_disk");
  ZKTR_PRINT(TR_DEBUG, "Initializing disk %d.\n", int(number));
  if (!_clean_disk(number)) return false;
  vds_disk_c disk;
  bool known = false;
  // At most 50 passes with a pause of 100 ms, so about 5 seconds of pauses on top of the lookups.
  // A disk missing or offline ends the method, but a style that stays unknown is only traced and
  // the conversion is still tried.
  for (int pass = 0; pass < 50 && !known; ++pass) {
    disk = find_disk(number, 10);
    if (!disk.is_valid()) {
      ZKTR_PRINT(TR_ERROR, "The initialized disk %d is still not found after %d seconds.\n", int(number), 10);
      return false;
    }
    disk.make_writable();
    if (!disk.online(10)) {
      ZKTR_PRINT(TR_ERROR, "The initialized disk %d is still not ready after %d seconds.\n", int(number), 10);
      return false;
    }
    plat::sleep_for_ms(100);
    vds_disk_prop_s prop;
    known = disk.refresh_property(prop) && prop.prop.PartitionStyle != 0;
  }
  if (!known) ZKTR_PRINT(TR_DEBUG, "The disk partition style is VDS_PST_UNKNOWN.\n");
  if (!disk.convert_style(style)) {
    ZKTR_PRINT(TR_ERROR, "Failed to convert style of disk %d.\n", int(number));
    return false;
  }
  return true;
}

// Files the new volume's name, disk signature and byte offset under the source volume's id. A
// volume whose path cannot be had gets no entry; that is traced and the layout goes on.
void p2v_bmr_restore_controller::_add_layout_volume_entry(const std::u16string& id, const std::u16string& vds_guid) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_add_layout_volume_entry");
  vds_volume_c volume = vds_volume_c::get_vds_volume_from_vds_guid(vds_guid);
  vds_volume_prop_s prop;
  volume.refresh_property(prop);
  const std::u16string new_name = win32::file_system::volume_from_path(prop.name).name();
  mbr_volume_path_s path;
  if (!volume.get_mbr_basic_volume_path(path, u"")) {
    ZKTR_PRINT(TR_ERROR, "Failed to get basic volume path for vds volume:%s.\n", a8(prop.name).c_str());
    return;
  }
  _layout_volume_entries[id] = {new_name, uint32_t(path.signature), uint64_t(path.offset)};
  ZKTR_PRINT(TR_DEBUG, "Update the volume, old name:%s, new name:%s, offset:%" PRIu64 ", disk signature:%u\n",
             a8(id).c_str(), a8(new_name).c_str(), uint64_t(path.offset), unsigned(path.signature));
}

// Takes the plan's entries in order and puts each where find_free_extent finds room, so the order
// of the entries, not a stored offset, decides where they land. The disk is wiped at the start,
// and a failure later on leaves it partly partitioned. The boot code must hold at least 440 bytes,
// which the caller ensures with a string of 512.
bool p2v_bmr_restore_controller::_apply_disk(int64_t number, const dest_disk_layout_s& plan,
                                             const p2v::vsystem_info& source, const std::string& boot_code) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_apply_disk");
  if (!_initialize_disk(number, plan.is_mbr ? 1 : 2)) {
    ZKTR_PRINT(TR_ERROR, "Failed to init local disk:%d.\n", int(number));
    _set_error("ER09102");
    return false;
  }
  vds_disk_c disk = find_disk(number, 1);
  if (!disk.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Disk %d is not found or not a fix type disk.\n", int(number));
    _set_error("ER09102");
    return false;
  }
  vds_disk_prop_s prop;
  disk.refresh_property(prop);
  const char* style = plan.is_mbr ? "mbr" : "gpt";
  bool msr_made = false;
  std::vector<layout_partition_s> work = plan.partitions;
  // Fixed before entries are taken off the front, so that k stays the entry's position in the
  // plan, as the traces give it.
  const size_t count = work.size();
  for (size_t k = 0; k < count && !work.empty(); ++k) {
    const layout_partition_s entry = work.front();
    work.erase(work.begin());
    // The list is empty here once the last entry has been taken, so this catches free space at the
    // end of the plan, which needs no partition.
    if (work.empty() && entry.partition_type == pt_free) {
      ZKTR_PRINT(TR_DEBUG, "Last free extent, just leave it along.\n");
      break;
    }
    // An entry is known by its source disk and extent: with system disk 0 and extent 1, the entry
    // with disk_no 0 and extent_index 1 is the one made active.
    const bool active = plan.has_system_volume && entry.disk_no == plan.system_disk_no &&
                        entry.extent_index == plan.system_extent_index;
    vds_extent_s free;
    if (!disk.find_free_extent(free, entry.partition_size)) {
      ZKTR_PRINT(TR_ERROR, "Failed to create partition due to no matched free extent. Need size %" PRId64 "(byte).\n",
                 int64_t(entry.partition_size));
      _set_error("ER09103", number);
      return false;
    }
    // A size of 0 takes the largest free extent: find_free_extent(0) answers it.
    const uint64_t offset = free.extent.ullOffset;
    const uint64_t size = entry.partition_size ? entry.partition_size : free.extent.ullSize;
    if (entry.partition_type == pt_reserved) {
      if (plan.is_mbr) {
        ZKTR_PRINT(TR_DEBUG,
                   "This partition:%d from source is GPT microsoft reserved partition, skip it since current local disk is MBR.\n",
                   int(k));
        continue;
      }
      ZKTR_PRINT(TR_DEBUG, "This partition:%d from source is GPT microsoft reserved partition.\n", int(k));
      // A GPT disk gets one reserved partition, however many the plan carries for it.
      if (msr_made) {
        ZKTR_PRINT(TR_DEBUG, "Already created GPT microsoft reserved partition for current disk.\n");
        continue;
      }
    }
    if (entry.partition_type == pt_extended && plan.is_mbr) {
      // Takes the whole free extent, not the planned size, so that logical partitions created
      // later have all the remaining room: with 40 GB planned and 60 GB free it becomes 60 GB.
      if (!disk.create_extent_partition(offset, free.extent.ullSize)) {
        ZKTR_PRINT(TR_ERROR, "Failed to create an extended partition:%d on local disk:%d.\n", int(k), int(number));
        _set_error("ER09104", number);
        return false;
      }
      ZKTR_PRINT(TR_DEBUG,
                 "Create extended partition:%d (Offset:%" PRIu64 ", Need size:%" PRIu64 ", Actual size:%" PRIu64 ") on local disk:%d is successful.\n",
                 int(k), offset, entry.partition_size, uint64_t(free.extent.ullSize), int(number));
    } else {
      GUID volume_id{};
      const GUID type = wstring_to_guid(std::u16string(u"{") +
                                        (entry.partition_type == pt_reserved ? msr_type : basic_data_type) + u"}");
      if (!disk.create_partition(offset, size, volume_id, active ? 1 : 0, type)) {
        ZKTR_PRINT(TR_ERROR, "Failed to create partition:%d on local disk:%d of type:%s.\n", int(k), int(number), style);
        _set_error("ER09104", number);
        return false;
      }
      ZKTR_PRINT(TR_DEBUG, "Create partition:%d (Offset:%" PRIu64 ", size:%" PRIu64 ") on local disk:%d of type:%s is successful.\n",
                 int(k), offset, size, int(number), style);
      if (entry.partition_type == pt_reserved) msr_made = true;
      if (entry.partition_type != pt_free && entry.partition_type != pt_reserved) {
        // Leads from the plan's entry back to the source: disk_no picks the master disk,
        // extent_index its partition, and that partition's volume_id the source volume. With no
        // such partition the new one stays on the disk but is not recorded in either map.
        auto master = _master_disks.find(entry.disk_no);
        const master_partition_s* part = nullptr;
        if (master != _master_disks.end()) {
          auto it = master->second.partitions.find(entry.extent_index);
          if (it != master->second.partitions.end()) part = &it->second;
        }
        if (part) {
          const std::u16string guid = guid_to_wstring(volume_id);
          vds_volume_c volume = vds_volume_c::get_vds_volume_from_vds_guid(guid);
          if (!volume.is_valid()) {
            ZKTR_PRINT(TR_ERROR, "Failed to find volume %s.\n", a8(guid).c_str());
            return false;
          }
          p2v::vvolume_info found;
          if (source.find_volume_info(part->volume_id, found)) {
            vds_volume_prop_s vp;
            volume.refresh_property(vp);
            ZKTR_PRINT(TR_DEBUG, "Add the new volume to map. Volume dos device name : %s, actual size: %" PRId64 ".\n",
                       a8(vp.name).c_str(), int64_t(vp.prop.ullSize));
            // Keyed by the new volume's name with the source volume as the value, the opposite
            // direction to _layout_volume_entries, which is looked up by the source volume's id.
            _volume_map.source_volumes[vp.name] = found;
          }
          _add_layout_volume_entry(part->volume_id, guid);
        }
        continue;
      }
    }
    ZKTR_PRINT(TR_DEBUG, "This partition:%d is free or extended or reserved, so skip formatting volume.\n", int(k));
  }
  // The first sector is read, changed and written back whole, because it already holds the disk
  // signature from byte 440 and the partition table from byte 446. Only bytes 0 to 439 are
  // replaced; writing all 512 from the source would destroy the table just made.
  win32::disk raw(number, 1);
  std::vector<uint8_t> sector(512, 0);
  if (raw.open_failed() || !raw.read(0, sector.data(), 512)) {
    ZKTR_PRINT(TR_ERROR, "Fail to set MBR Code on new disk %d.\n", int(number));
    _set_error("ER09106", number);
    return false;
  }
  std::copy(boot_code.begin(), boot_code.begin() + boot_code_bytes, sector.begin());
  if (!raw.write(0, sector.data(), 512)) {
    ZKTR_PRINT(TR_ERROR, "Fail to set MBR Code on new disk %d.\n", int(number));
    _set_error("ER09106", number);
    return false;
  }
  return true;
}

bool p2v_bmr_restore_controller::set_disk_layout_with_init(const p2v::vsystem_info& source) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::set_disk_layout_with_init");
  _changed_disks.clear();
  // Sizes of the disks the plan names, for the check before any write.
  for (const auto& [n, d] : _layout_mapping) {
    uint64_t size = 0;
    // A disk whose size cannot be read gets no entry, and check_plan then refuses the plan if
    // partitions are to be created on that disk.
    if (!_local_sizes.count(n) && _local_disk_size(n, size)) _local_sizes[n] = size;
  }
  if (!check_plan()) {
    _set_error("ER09102");
    return false;
  }
  // Filled with zeros to 512 bytes, so that a short or absent source sector still leaves enough
  // for the 440 bytes _apply_disk copies.
  std::string boot_code(512, '\0');
  // The first planned disk with a system volume supplies the boot code, and every disk written
  // below gets that same code.
  for (const auto& [n, d] : _layout_mapping) {
    if (!d.has_system_volume) continue;
    if (d.system_disk_no >= 0 && size_t(d.system_disk_no) < source.disks.size()) {
      const std::string& mbr = source.disks[size_t(d.system_disk_no)].mbr;
      std::copy(mbr.begin(), mbr.begin() + std::ptrdiff_t(std::min<size_t>(mbr.size(), 512)), boot_code.begin());
    }
    break;
  }
  for (const auto& [n, d] : _layout_mapping) {
    if (std::find(_locked_disks.begin(), _locked_disks.end(), n) != _locked_disks.end()) {
      ZKTR_PRINT(TR_DEBUG, "Skip layout setting for a user locked local disk %d.\n", int(n));
      continue;
    }
    if (only_free_or_reserved(d)) {
      ZKTR_PRINT(TR_DEBUG, "Skip layout setting for a disk without any partitions mapped on it.\n");
      continue;
    }
    // Listed before it is applied, since a failure halfway has changed this disk too. If disks 0
    // and 1 succeed and 2 fails, the trace names 0, 1, 2 and the list stays filled; full success
    // empties it.
    _changed_disks.push_back(n);
    if (!_apply_disk(n, d, source, boot_code)) {
      std::string changed;
      for (int64_t c : _changed_disks) changed += (changed.empty() ? "" : ", ") + std::to_string(c);
      ZKTR_PRINT(TR_ERROR, "The layout stopped at local disk %d; disks changed: %s.\n", int(n), changed.c_str());
      return false;
    }
  }
  _changed_disks.clear();
  return true;
}

// Creates and cleans nothing: it walks the matched extents and records which local volume stands
// for which source volume. The local disk numbers serve as indexes into a fresh reading of this
// host. A match whose disk or volume cannot be found is traced and passed over, and the answer is
// still true.
bool p2v_bmr_restore_controller::set_disk_layout_without_init(const p2v::vsystem_info& source) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::set_disk_layout_without_init");
  p2v::vsystem_info local;
  _read_host_system(local);
  for (const auto& [l, matches] : _exact_mapping) {
    if (l < 0 || size_t(l) >= local.disks.size()) {
      ZKTR_PRINT(TR_ERROR, "Can't find disk %d in local disk set.\n", int(l));
      continue;
    }
    const p2v::vdisk_info& ld = local.disks[size_t(l)];
    for (const exact_extent_match_s& m : matches) {
      if (m.source_disk < 0 || size_t(m.source_disk) >= source.disks.size()) {
        ZKTR_PRINT(TR_ERROR, "Can't find disk %d in source disk set.\n", int(m.source_disk));
        continue;
      }
      const p2v::vdisk_info& sd = source.disks[size_t(m.source_disk)];
      p2v::vvolume_info sv, lv;
      if (m.source_extent < 0 || !sd.get_volume_info_copy(size_t(m.source_extent), sv)) {
        ZKTR_PRINT(TR_ERROR, "Can't find volume on disk %d, ext %d in source disk set.\n", int(m.source_disk),
                   int(m.source_extent));
        continue;
      }
      if (m.local_extent < 0 || !ld.get_volume_info_copy(size_t(m.local_extent), lv)) {
        ZKTR_PRINT(TR_ERROR, "Can't find volume on disk %d, ext %d in local disk set.\n", int(l), int(m.local_extent));
        continue;
      }
      if (sv.is_system) {
        if (!ld.add_mbc_and_activate_sys_part(sd.mbr, lv)) {
          ZKTR_PRINT(TR_ERROR, "Fail to set MBR Code on target disk %d.\n", int(ld.disk_no));
          _set_error("ER09106", ld.disk_no);
        }
        // Style 2 is GPT; for such a disk the map also keeps the disk number and byte offset of
        // the system volume's partition.
        if (ld.partition_style == 2)
          _volume_map.partition_locations[lv.dos_device_name] = {ld.disk_no, lv.offset};
      }
      _volume_map.source_volumes[lv.dos_device_name] = sv;
      // The partitions match but their file systems may not: a local FAT32 volume standing for an
      // NTFS one is marked true, NTFS for NTFS false.
      _volume_map.needs_format[lv.dos_device_name] = lv.fs_type != sv.fs_type;
      vds_volume_c volume = vds_volume_c::get_vds_volume_from_vds_guid(lv.vds_guid);
      if (volume.is_valid())
        _add_layout_volume_entry(sv.name, lv.vds_guid);
      else
        ZKTR_PRINT(TR_ERROR, "Volume handle is not valid.\n");
    }
  }
  return true;
}

bool p2v_bmr_restore_controller::_save_volumes_mapping() {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_save_volumes_mapping");
  std::string dir, file;
  // Folder and file are both engine paths and have to be mapped to this host's own paths before
  // any system call can use them.
  if (!plat::map_engine_path(a8(_working_dir), &dir) || !plat::map_engine_path(a8(volume_map_path()), &file)) {
    ZKTR_PRINT(TR_ERROR, "Fail to open volume map file to serialize\n");
    return false;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && !plat::make_dirs(dir)) {
    ZKTR_PRINT(TR_ERROR, "Fail to create working directory %s.\n", a8(_working_dir).c_str());
    return false;
  }
  std::string bytes;
  _volume_map.serialize(bytes);
  // The atomic write means a reader finds either the old map or the new one whole, never a part;
  // mode 0600 keeps it to its owner.
  if (!plat::write_file_atomic(file, bytes, 0600)) {
    ZKTR_PRINT(TR_ERROR, "Fail to open volume map file to serialize\n");
    return false;
  }
  return true;
}

bool p2v_bmr_restore_controller::_load_volumes_mapping() {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_load_volumes_mapping");
  std::string file, bytes;
  struct stat st {};
  const bool mapped = plat::map_engine_path(a8(volume_map_path()), &file);
  // A path that cannot be mapped gives -1 and so ends in the same failure as a file that will not
  // open. O_NOFOLLOW refuses a symbolic link as the file itself.
  plat::unique_fd fd(mapped ? plat::fs().open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0) : -1);
  // The file must be a regular one of at most 64 MiB, tested before the buffer is sized from
  // st_size.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > max_map_bytes) {
    ZKTR_PRINT(TR_ERROR, "Fail to open volume map file to deserialize.\n");
    return false;
  }
  bytes.resize(size_t(st.st_size));
  if (!plat::read_all_at(plat::fs(), fd.get(), bytes.data(), bytes.size(), 0)) {
    ZKTR_PRINT(TR_ERROR, "Fail to open volume map file to deserialize.\n");
    return false;
  }
  size_t pos = 0;
  // Reached only after the whole file has been read, so a failed open or read leaves the map in
  // memory as it was.
  _volume_map.deserialize(bytes, pos);
  return true;
}
