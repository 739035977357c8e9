// Where each protected source partition goes on the local disks: the disks
// paired by position, what does not fit queued and placed by volume order,
// the critical volumes alone when space is short; then each local disk's
// style and partition types, and exact matching when the local disks already
// hold the source layout.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "full_system_ops/p2v_bmr_restore_controller.h"
#include "platform/utf.h"
#include "storage_utilities/vds_disk.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/disk_enum.h"
#include "tlog/zktr.h"
#include "utl/message.h"

namespace {

// These reserves come off a disk's free space only after its partitions are placed, in
// _updating_format_style_on_mapping. The fit tests made while placing don't know them yet, because
// the style is not chosen until then.
constexpr uint64_t mbr_reserve = 0x200000;   // 2 MiB
constexpr uint64_t gpt_reserve = 0x2100000;  // 33 MiB
// Held back by _reset_mapping alone, when it rebuilds the layouts as empty MBR disks.
constexpr uint64_t reset_reserve = 0x200000;

// The range test comes before the cast because uint8_t keeps only the low byte: 0x105 would turn
// into 0x05 and pass for an extended partition.
bool extended_type(int32_t t) { return t >= 0 && t <= 0xff && vds_disk_c::is_extended_type(uint8_t(t)); }

// Finds the volume lying on an extent, by volume id first or by equal offset. An offset of 0 in
// the volume counts as not known and never matches. The first volume that fits wins, and the
// pointer stays good only as long as d.volume_info is unchanged. Null means the index is out of
// range or no volume lies there, as for a Microsoft reserved partition.
const p2v::vvolume_info* volume_at(const p2v::vdisk_info& d, size_t extent) {
  if (extent >= d.extent_info.size()) return nullptr;
  const p2v::disk_extent_info& e = d.extent_info[extent];
  for (const p2v::vvolume_info& v : d.volume_info)
    if (e.volume_id == v.vds_guid || (v.offset != 0 && v.offset == e.offset)) return &v;
  return nullptr;
}

// Layout entries carry signed indexes, so a negative one is refused before the cast would turn it
// into a huge position.
const p2v::vdisk_info* source_disk(const p2v::vsystem_info& s, int64_t index) {
  return index >= 0 && size_t(index) < s.disks.size() ? &s.disks[size_t(index)] : nullptr;
}

// The saved drive layout (a 48-byte head, 144-byte entries) holds a GPT
// recovery partition at the extent's offset and size.
bool recovery_partition(const std::string& layout, const p2v::disk_extent_info& e) {
  static const unsigned char recovery[16] = {0xa4, 0xbb, 0x94, 0xde, 0xd1, 0x06, 0x40, 0x4d,
                                             0xa1, 0x6a, 0xbf, 0xd5, 0x01, 0x79, 0xd6, 0xac};
  // Puts together n bytes, lowest first, with n at most 8. It checks no bounds itself: the size
  // tests before each use keep off + n inside the layout.
  auto get = [&](size_t off, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(uint8_t(layout[off + i])) << (8 * i);
    return v;
  };
  // The style number in the saved layout is its own: 1 is GPT here, while partition_style in
  // vdisk_info uses 2 for GPT and 1 for MBR.
  if (layout.size() < 48 || get(0, 4) != 1) return false;
  const uint64_t count = get(4, 4);
  // The count is read from the saved bytes, so the size test ends the loop at the last entry that
  // is wholly present. A layout of 336 bytes holds two entries, at 48 and 192, even if its count
  // says 128.
  for (uint64_t i = 0; i < count && 48 + (i + 1) * 144 <= layout.size(); ++i) {
    const size_t at = size_t(48 + i * 144);
    if (get(at + 8, 8) == uint64_t(e.offset) && get(at + 16, 8) == uint64_t(e.size) &&
        std::memcmp(layout.data() + at + 32, recovery, 16) == 0)
      return true;
  }
  return false;
}

}  // namespace

namespace bmr {

// The array is indexed by the pt_ codes, so its order must follow theirs, ending with pt_free. A
// new code needs its name at the same position, since partition_type_code reads the names back
// through this function.
const char* partition_type_name(int32_t type) {
  static const char* const names[] = {"unknown", "primary", "logical", "extended", "gpt", "efi", "reserved", "free"};
  return type >= 0 && type <= pt_free ? names[type] : "unknown";
}

// Case is ignored for ASCII letters. The search starts at pt_primary, so the text "unknown" and a
// text that matches nothing both end in pt_unknown.
int32_t partition_type_code(const std::string& name) {
  std::string l;
  for (char c : name) l += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (int32_t t = pt_primary; t <= pt_free; ++t)
    if (l == partition_type_name(t)) return t;
  return pt_unknown;
}

// Only the first text is normalised: braces are dropped when it has 38 characters, and a to z are
// raised. The bare GUID must therefore be passed in upper case and without braces, or nothing will
// match it.
bool same_type_guid(const std::u16string& text, const char16_t* bare) {
  std::u16string t = text;
  if (t.size() == 38 && t.front() == u'{' && t.back() == u'}') t = t.substr(1, 36);
  const std::u16string b(bare);
  if (t.size() != b.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    char16_t c = t[i];
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    if (c != b[i]) return false;
  }
  return true;
}

// Sector count times sector size: with 512-byte sectors this gives 4096 bytes, or 4 MiB for a
// system volume on GPT. needed_size adds the same counts, so the two must be changed together.
uint32_t reserve_32(uint32_t bytes_per_sector, bool gpt_system) {
  return uint32_t(gpt_system ? 8192u : 8u) * bytes_per_sector;
}

// The space a partition must find on a local disk: the volume's size plus a margin of 8 sectors,
// or 8192 for the system volume of a GPT disk. With 512-byte sectors a 100 MiB system volume there
// needs 104 MiB. An extent without a volume counts with its own size and no margin, and an index
// out of range gives 0.
uint64_t needed_size(const p2v::vdisk_info& disk, size_t extent_index) {
  const p2v::vvolume_info* v = volume_at(disk, extent_index);
  if (!v) return extent_index < disk.extent_info.size() ? uint64_t(disk.extent_info[extent_index].size) : 0;
  const bool gpt_system = disk.partition_style == 2 && v->is_system;
  // 64-bit on purpose, so that the product and the sum with the volume size are not cut to 32
  // bits.
  const uint64_t sectors = gpt_system ? 8192 : 8;
  return uint64_t(v->volume_size) + sectors * uint64_t(uint32_t(disk.bytes_per_sector));
}

}  // namespace bmr

using namespace bmr;

// A null host_index gives index 0. The working directory is stored with backslashes and one at its
// end, and an empty one stays empty, which makes _load_data_file fail. Without a platform nothing
// is read here, so methods that use _disks_info have to call _load_data_file themselves.
p2v_bmr_restore_controller::p2v_bmr_restore_controller(const char* key, const char* display, const char* host_index,
                                                       const char* working_dir, p2v_platform_info_s* settings)
    : p2v_controller(key, std::strtoull(host_index ? host_index : "0", nullptr, 10), nullptr, nullptr, true) {
  if (display) _notification_id = plat::utf8_to_utf16(display);
  // The data file is read only when a step asks for it (never inside Windows
  // PE unless the caller wants it).
  if (working_dir) {
    _working_dir = plat::utf8_to_utf16(working_dir);
    for (char16_t& c : _working_dir)
      if (c == u'/') c = u'\\';
    if (!_working_dir.empty() && _working_dir.back() != u'\\') _working_dir += u'\\';
  }
  // With a platform it runs on the host that keeps the replica machine's
  // disks (the sending side of a restore): their record is needed at once.
  if (settings) _initialized = _load_data_file() && set_virtualization_platform(settings);
}

// Reads the record once and answers true from then on, so changes made to _disks_info in memory
// are not overwritten by a later call. A failure is not remembered: the next call tries again.
bool p2v_bmr_restore_controller::_load_data_file() {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_load_data_file");
  if (_data_loaded) return true;
  if (_key.empty() || _working_dir.empty() || !load_disks_info(_key, _working_dir, _disks_info)) return false;
  _data_loaded = true;
  return true;
}

// A negative disk means the message takes no number. The text replaces the one kept before, so
// only the last error or warning can be read back.
void p2v_bmr_restore_controller::_set_error(const char* id, int64_t disk) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_set_error");
  message_c m(id);
  if (disk >= 0) m << static_cast<long long>(disk);
  _last_error_text = plat::utf8_to_utf16(m.text());
}

// The geometry has to be read before size() is asked for. On failure the caller's size is left as
// it was.
bool p2v_bmr_restore_controller::_local_disk_size(int64_t n, uint64_t& size) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_local_disk_size");
  win32::disk d(n, 0);
  if (d.open_failed() || !d.get_geometry()) return false;
  size = d.size();
  return true;
}

std::vector<int64_t> p2v_bmr_restore_controller::_physical_disks() { return win32::get_physical_disk_numbers(); }

bool p2v_bmr_restore_controller::_has_protected_volume(const p2v::vdisk_info& disk) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_has_protected_volume");
  ZKTR_PRINT(TR_DEBUG, "Checking disk has protected volumes.\n");
  for (const p2v::vvolume_info& v : disk.volume_info)
    if (v.is_protected) return true;
  return false;
}

// Gives two answers. The return value says whether the extent can be considered at all, and take
// says whether it is wanted. Extended partitions, extents without a volume and bad indexes return
// false; an unprotected volume returns true with take false. Callers go on only when both are
// true.
bool p2v_bmr_restore_controller::check_partitions_before_mapping(const p2v::vdisk_info& disk, size_t extent_index,
                                                                 bool& take) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::check_partitions_before_mapping");
  take = false;
  if (extent_index >= disk.extent_info.size()) return false;
  const p2v::disk_extent_info& e = disk.extent_info[extent_index];
  // An extended partition is just the container of the logical ones. Mapping it too would count
  // their space twice; _updating_format_style_on_mapping makes a new one where the local disk
  // needs it.
  if (disk.partition_style == 1 && extended_type(e.mbr_partition_type)) {
    ZKTR_PRINT(TR_DEBUG, "Disk is MBR style, extent:%d is extended partition. Extend type:%d.\n", int(extent_index),
               int(e.type));
    return false;
  }
  // Accepted before the volume lookup, so true with take set does not promise a volume. Callers
  // must still test volume_at before they use its result.
  if (disk.partition_style == 2 && same_type_guid(e.gpt_partition_type, msr_type)) {
    ZKTR_PRINT(TR_DEBUG, "Disk is GPT style, extent:%d is a MS reserved partition. Extend type:%d.\n",
               int(extent_index), int(e.type));
    take = true;
    return true;
  }
  const p2v::vvolume_info* v = volume_at(disk, extent_index);
  if (!v) {
    ZKTR_PRINT(TR_DEBUG, "Volume for extent:%d is not found. Type:%d.\n", int(extent_index), int(e.type));
    return false;
  }
  take = v->is_protected;
  ZKTR_PRINT(TR_DEBUG, "Volume for extent:%d type:%d should be protected. %s\n", int(extent_index), int(e.type),
             take ? "[Y]" : "[N]");
  return true;
}

// Fills the three tables that the mapping works on: the order of the disks, their full sizes and
// an empty layout with all space free. The disks are appended, so call it once per object. It
// stops at the first disk whose size can't be read, and the disks before it stay registered.
bool p2v_bmr_restore_controller::_init_local_disk_with_indexes(const std::vector<int64_t>& disks) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_init_local_disk_with_indexes");
  ZKTR_PRINT(TR_DEBUG, "Initializing local disk with indexes.\n");
  for (int64_t n : disks) {
    uint64_t size = 0;
    if (!_local_disk_size(n, size)) {
      ZKTR_PRINT(TR_ERROR, "Failed to get local disk via VDS API for index:%d\n", int(n));
      ZKTR_PRINT(TR_ERROR, "Failed to initialize local disk.\n");
      return false;
    }
    _local_disks.push_back(n);
    _local_sizes[n] = size;
    _layout_mapping[n].free_space = size;
  }
  return true;
}

// Returns positions in source.disks, not disk numbers. The later steps index source.disks with
// them.
std::vector<size_t> p2v_bmr_restore_controller::_retrieve_source_disk_infomation(const p2v::vsystem_info& source) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_retrieve_source_disk_infomation");
  std::vector<size_t> out;
  for (size_t i = 0; i < source.disks.size(); ++i) {
    if (_has_protected_volume(source.disks[i]))
      out.push_back(i);
    else
      ZKTR_PRINT(TR_DEBUG, "Source disk[%d] has no protected volume on it, skip it.\n", int(i));
  }
  return out;
}

// Drops all placed partitions and starts each local disk again as an empty MBR layout. A disk
// whose size can't be read gets no entry and turns the result false, but the others are still
// reset.
bool p2v_bmr_restore_controller::_reset_mapping() {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_reset_mapping");
  bool ok = true;
  _layout_mapping.clear();
  for (int64_t n : _local_disks) {
    uint64_t size = 0;
    if (!_local_disk_size(n, size)) {
      ok = false;
      continue;
    }
    dest_disk_layout_s& d = _layout_mapping[n];
    // A disk no larger than the reserve keeps its full size, since the unsigned subtraction would
    // wrap round to a huge value.
    d.free_space = size > reset_reserve ? size - reset_reserve : size;
    d.is_mbr = true;
  }
  return ok;
}

// Books one source extent on a local disk. Each volume is placed once, under its vds_guid, so a
// further extent of a volume that spans several is ignored here. An extent without a volume has no
// key and can't be recognised a second time. The type stays pt_unknown until
// _updating_format_style_on_mapping sets it.
void p2v_bmr_restore_controller::_place(int64_t local, const p2v::vsystem_info& source, size_t disk, size_t extent,
                                        uint64_t needed) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_place");
  const p2v::vvolume_info* v = volume_at(source.disks[disk], extent);
  const std::u16string key = v ? v->vds_guid : std::u16string();
  if (v && _mapped_volumes.count(key)) return;
  dest_disk_layout_s& d = _layout_mapping[local];
  // Taking at most what is free stops the unsigned value from wrapping below zero if needed is
  // larger.
  d.free_space -= std::min(d.free_space, needed);
  d.partitions.push_back({int64_t(disk), int64_t(extent), needed, -1, pt_unknown});
  if (v) _mapped_volumes.insert(key);
}

// Takes the first protected system volume, or boot volume when system is false, in source disk
// order and puts it on the first local disk with room. get_partitions_mapping calls it once for
// each kind.
bool p2v_bmr_restore_controller::_map_only_sys_boot_volume_under_space_limit(const p2v::vsystem_info& source,
                                                                              bool system) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_map_only_sys_boot_volume_under_space_limit");
  size_t disk = 0, extent = 0;
  const p2v::vvolume_info* found = nullptr;
  for (size_t d = 0; d < source.disks.size() && !found; ++d)
    for (size_t e = 0; e < source.disks[d].extent_info.size() && !found; ++e) {
      const p2v::vvolume_info* v = volume_at(source.disks[d], e);
      if (v && v->is_protected && (system ? v->is_system : v->is_boot)) {
        found = v;
        disk = d;
        extent = e;
      }
    }
  if (!found) {
    ZKTR_PRINT(TR_ERROR, "No system/boot partition is found.\n");
    return false;
  }
  const uint64_t needed = needed_size(source.disks[disk], extent);
  for (int64_t n : _local_disks) {
    // When one volume is both system and boot, the call for system has already placed it. The call
    // for boot then succeeds here without taking space again.
    if (_mapped_volumes.count(found->vds_guid)) {
      ZKTR_PRINT(TR_DEBUG,
                 "This cirtical partition is already in the mapped table, and possible reason is that it is for both "
                 "system and boot.\n");
      return true;
    }
    if (_layout_mapping[n].free_space >= needed) {
      _place(n, source, disk, extent, needed);
      ZKTR_PRINT(TR_DEBUG, "Find enough space on local disk(%d) for system/boot volume with size of %" PRIu64 ".\n",
                 int(n), uint64_t(source.disks[disk].extent_info[extent].partition_size));
      return true;
    }
  }
  ZKTR_PRINT(TR_ERROR, "The free space on local disks is too small to host even system/boot paritition with size %" PRIu64 ".\n",
             needed);
  return false;
}

// Maps one source disk onto the local disk paired with it and queues in the pool what does not
// fit. A null local means there is no partner, and then every wanted volume of the disk is queued.
void p2v_bmr_restore_controller::_map_pair(const p2v::vsystem_info& source, size_t disk, const int64_t* local,
                                           std::map<std::u16string, pool_entry_s>& pool) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_map_pair");
  const p2v::vdisk_info& s = source.disks[disk];
  // The volume is used without a test, so callers must have checked volume_at first. emplace keeps
  // the entry already there, so a volume with several extents is queued once, under the first one
  // met.
  auto queue = [&](size_t e) {
    const p2v::vvolume_info* v = volume_at(s, e);
    pool.emplace(v->vds_guid, pool_entry_s{int64_t(disk), int64_t(e), needed_size(s, e)});
  };
  if (!local) {
    for (size_t e = 0; e < s.extent_info.size(); ++e) {
      bool take = false;
      if (!check_partitions_before_mapping(s, e, take) || !take || !volume_at(s, e)) continue;
      queue(e);
      ZKTR_PRINT(TR_DEBUG, "Map part in disk level: extent:%d on source disk:%d is queued in unmapped partition pool.\n",
                 int(e), int(disk));
    }
    return;
  }
  // Starts at the end of the list, so the queue loop below has nothing to do when every extent was
  // handled.
  size_t stopped = s.extent_info.size();
  for (size_t e = 0; e < s.extent_info.size(); ++e) {
    bool take = false;
    if (!check_partitions_before_mapping(s, e, take) || !take) continue;
    const p2v::vvolume_info* v = volume_at(s, e);
    // The table of mapped volumes is keyed by vds_guid, so an extent without a volume is passed
    // over even if the check took it. A critical volume placed earlier for lack of space is
    // skipped here too.
    if (!v || _mapped_volumes.count(v->vds_guid)) continue;
    const uint64_t needed = needed_size(s, e);
    // The first extent that does not fit ends the placing, even if a later one is smaller. With
    // 100 GiB free and volumes of about 60, 50 and 30 GiB, the first is placed and the other two
    // are queued. The pass over the pool may still put the 30 GiB one in the remaining 40.
    if (_layout_mapping[*local].free_space < needed) {
      ZKTR_PRINT(TR_DEBUG,
                 "No more space on local disk:%d for current extent:%d for source disk:%d. Queue it in pool\n",
                 int(*local), int(e), int(disk));
      stopped = e;
      break;
    }
    _place(*local, source, disk, e, needed);
    ZKTR_PRINT(TR_DEBUG, "Extent:%d of source disk:%d is mapped to local disk:%d.\n", int(e), int(disk), int(*local));
  }
  for (size_t e = stopped; e < s.extent_info.size(); ++e) {
    bool take = false;
    if (!check_partitions_before_mapping(s, e, take) || !take || !volume_at(s, e)) continue;
    queue(e);
    ZKTR_PRINT(TR_DEBUG, "Extent:%d of source disk:%d is queued in unmaped pool.\n", int(e), int(disk));
  }
}

// Pairs the first wanted source disk with the first local disk, the second with the second, and so
// on. With three source disks and two local ones, the third is queued whole. Surplus local disks
// stay empty here and are filled only from the pool.
void p2v_bmr_restore_controller::map_partitions_with_disk_priority(const p2v::vsystem_info& source,
                                                                   const std::vector<size_t>& disks,
                                                                   std::map<std::u16string, pool_entry_s>& pool) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::map_partitions_with_disk_priority");
  ZKTR_PRINT(TR_DEBUG, "Mapping partitions with disk priority.\n");
  const size_t pairs = std::min(disks.size(), _local_disks.size());
  for (size_t i = 0; i < pairs; ++i) {
    _map_pair(source, disks[i], &_local_disks[i], pool);
    ZKTR_PRINT(TR_DEBUG, "Mapping partitions with disk priority for src disk:%d and local disk:%d.\n", int(disks[i]),
               int(_local_disks[i]));
  }
  for (size_t i = pairs; i < disks.size(); ++i) {
    _map_pair(source, disks[i], nullptr, pool);
    ZKTR_PRINT(TR_DEBUG, "Mapping partitions with disk priority for src disk:%d: Queue all partitions.\n",
               int(disks[i]));
  }
  for (size_t i = pairs; i < _local_disks.size(); ++i)
    ZKTR_PRINT(TR_DEBUG, "Mapping partitions with disk priority for src disk:%d: Local disks is more than source disks.\n",
               int(_local_disks[i]));
}

// Runs after the pass by disk and empties the pool, giving each volume the first local disk with
// room. The pool is a map, so the order is that of the volume GUIDs, not of size or disk position.
// What fits nowhere is noted in _unmapped_partitions under its source disk; that alone does not
// make the mapping fail.
void p2v_bmr_restore_controller::map_partitions_with_partition_priority(const p2v::vsystem_info& source,
                                                                        std::map<std::u16string, pool_entry_s>& pool) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::map_partitions_with_partition_priority");
  ZKTR_PRINT(TR_DEBUG, "Mapping partitions with partition priority.\n");
  while (!pool.empty()) {
    // Copied before the erase, which destroys the map node that holds it.
    const pool_entry_s entry = pool.begin()->second;
    pool.erase(pool.begin());
    const p2v::vdisk_info& s = source.disks[size_t(entry.disk)];
    const p2v::vvolume_info* v = volume_at(s, size_t(entry.extent));
    bool placed = false;
    for (int64_t n : _local_disks) {
      // A volume can be queued although another extent of it, or the pass for critical volumes,
      // has already placed it. It then counts as placed and takes no more space.
      if (v && _mapped_volumes.count(v->vds_guid)) {
        ZKTR_PRINT(TR_DEBUG, "This extent is already mapped to disk(%d).\n", int(n));
        placed = true;
        break;
      }
      const uint64_t needed = needed_size(s, size_t(entry.extent));
      if (_layout_mapping[n].free_space >= needed) {
        _place(n, source, size_t(entry.disk), size_t(entry.extent), needed);
        ZKTR_PRINT(TR_DEBUG, "Found sufficent space on local disk%d to map the extent:%d for source disk:%d\n", int(n),
                   int(entry.extent), int(entry.disk));
        placed = true;
        break;
      }
    }
    if (!placed) {
      _unmapped_partitions[entry.disk].push_back(entry.extent);
      ZKTR_PRINT(TR_DEBUG, "No suitable local disk to map the extent: %d for souce disk: %d.\n", int(entry.extent),
                 int(entry.disk));
    }
  }
}

// Registers the local disks, compares the totals, then maps by disk and after that by partition.
// True does not mean that everything found a place, so _unmapped_partitions has to be looked at as
// well.
bool p2v_bmr_restore_controller::get_partitions_mapping(const p2v::vsystem_info& source,
                                                        const std::vector<int64_t>& local_disks) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::get_partitions_mapping");
  ZKTR_PRINT(TR_DEBUG, "Get partition mapping in express mode.\n");
  if (!_init_local_disk_with_indexes(local_disks)) return false;
  const std::vector<size_t> disks = _retrieve_source_disk_infomation(source);
  uint64_t local_total = 0;
  for (const auto& [n, size] : _local_sizes) local_total += size;
  const uint64_t protected_total = uint64_t(p2v::get_protected_volumes_size(source.disks));
  // Compares plain totals, without the margins of needed_size and without asking whether each
  // volume fits on a single disk. Two local disks of 50 GiB pass for one volume of 80 GiB, which
  // then ends up unmapped.
  if (local_total < protected_total) {
    ZKTR_PRINT(TR_ERROR, "No sufficent disk space for all protected volulmes[%" PRIu64 "], total size[%" PRIu64 "] is NOT matched.\n",
               protected_total, local_total);
    _set_error("ER09101");
    // When space is short, the system and boot volumes are placed before anything else can use it
    // up. If both succeed, the normal passes below still run and fill what is left;
    // _mapped_volumes keeps the two from being placed twice. The error text stays set although the
    // result can be true.
    const bool sys = _map_only_sys_boot_volume_under_space_limit(source, true);
    const bool boot = _map_only_sys_boot_volume_under_space_limit(source, false);
    ZKTR_PRINT(TR_DEBUG, "Mapping only critical volumes on the space-limited disk results: sys volume[%s], boot volume[%s]\n",
               sys ? "Y" : "N", boot ? "Y" : "N");
    if (!sys || !boot) {
      // Without both critical volumes the layout is of no use, so the disks go back to empty
      // instead of keeping half a mapping.
      const bool reset = _reset_mapping();
      ZKTR_PRINT(TR_ERROR, "Critical volumes mapping failed. All mapping attempts are cleaned[%s].\n", reset ? "Y" : "N");
      return false;
    }
  }
  std::map<std::u16string, pool_entry_s> pool;
  map_partitions_with_disk_priority(source, disks, pool);
  map_partitions_with_partition_priority(source, pool);
  return true;
}

// Turns the placed partitions into a final layout for each local disk: system partition first,
// disk style, reserve, partition types, then the entry for free space. It must run once, after
// _mark_system_boot_partitions, whose has_system_volume and system indexes it reads.
void p2v_bmr_restore_controller::_updating_format_style_on_mapping(const p2v::vsystem_info& source) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_updating_format_style_on_mapping");
  ZKTR_PRINT(TR_DEBUG, "Updating format style for map result.\n");
  for (auto& entry : _layout_mapping) {
    dest_disk_layout_s& d = entry.second;
    // For boot type 0 the system partition moves to the front of its disk. This comes before the
    // style is chosen, because the first partition decides that.
    if (d.has_system_volume && source.os_boot_type == 0) {
      auto& ps = d.partitions;
      auto it = std::find_if(ps.begin(), ps.end(), [&](const layout_partition_s& p) {
        return p.disk_no == d.system_disk_no && p.extent_index == d.system_extent_index;
      });
      if (it != ps.end() && it != ps.begin() && it->partition_size != 0) {
        // A copy, because remove_if moves the elements and the iterator would no longer point at
        // the system partition.
        const layout_partition_s sys = *it;
        ps.erase(std::remove_if(ps.begin(), ps.end(),
                                [&](const layout_partition_s& p) {
                                  return p.disk_no == sys.disk_no && p.extent_index == sys.extent_index &&
                                         p.partition_size == sys.partition_size && p.reserved == sys.reserved;
                                }),
                 ps.end());
        ps.insert(ps.begin(), sys);
      }
    }
    // The local disk takes the style of the source disk its first partition came from, also when
    // partitions of other source disks follow. An empty disk becomes MBR.
    const p2v::vdisk_info* first = d.partitions.empty() ? nullptr : source_disk(source, d.partitions.front().disk_no);
    d.is_mbr = d.partitions.empty() || !first || first->partition_style == 1;
    const uint64_t reserve = d.is_mbr ? mbr_reserve : gpt_reserve;
    // Stops at 0: a GPT disk with 10 MiB left can't give the full 33 MiB, and the unsigned value
    // must not wrap.
    d.free_space = d.free_space > reserve ? d.free_space - reserve : 0;
  }
  for (auto& [n, d] : _layout_mapping) {
    if (d.is_mbr) {
      // An MBR disk has four slots, so three partitions stay primary and the rest become logical
      // inside one extended partition. With 10, 20, 30, 40 and 50 GiB and 5 GiB free, the last two
      // are logical, and an extended entry of 40 + 50 + 5 = 95 GiB goes in at index 3.
      int counted = 0;
      uint64_t logical = 0;
      // The list size stands for "no logical partition yet". The value becomes the index of the
      // fourth counted partition, where the extended entry has to go.
      size_t remembered = d.partitions.size();
      for (size_t i = 0; i < d.partitions.size(); ++i) {
        layout_partition_s& p = d.partitions[i];
        p.partition_type = counted < 3 ? pt_primary : pt_logical;
        if (counted >= 3) logical += p.partition_size;
        const p2v::vdisk_info* s = source_disk(source, p.disk_no);
        // A Microsoft reserved partition from a GPT source keeps its own type and does not use up
        // one of the three primary places.
        if (s && s->partition_style == 2 && size_t(p.extent_index) < s->extent_info.size() &&
            same_type_guid(s->extent_info[size_t(p.extent_index)].gpt_partition_type, msr_type)) {
          p.partition_type = pt_reserved;
          continue;
        }
        ++counted;
        if (counted == 4 && remembered == d.partitions.size()) remembered = i;
      }
      // The entry after the third counted one starts the logical partitions.
      if (counted > 3)
        d.partitions.insert(d.partitions.begin() + std::ptrdiff_t(remembered),
                            layout_partition_s{0, 0, logical + d.free_space, -1, pt_extended});
    } else {
      // On a GPT disk everything is pt_gpt unless the source type GUID says reserved or EFI. A
      // partition from an MBR source disk has no such GUID to go by and stays pt_gpt.
      for (layout_partition_s& p : d.partitions) {
        p.partition_type = pt_gpt;
        const p2v::vdisk_info* s = source_disk(source, p.disk_no);
        if (!s || s->partition_style != 2 || size_t(p.extent_index) >= s->extent_info.size()) continue;
        const std::u16string& t = s->extent_info[size_t(p.extent_index)].gpt_partition_type;
        if (same_type_guid(t, msr_type))
          p.partition_type = pt_reserved;
        else if (same_type_guid(t, efi_type))
          p.partition_type = pt_efi;
      }
    }
    // Every disk ends with this entry, even when nothing is free. Its disk and extent of 0, like
    // those of the extended entry, are only fillers: a lookup would find the first extent of the
    // first source disk. So test the type before following these indexes.
    d.partitions.push_back({0, 0, d.free_space, -1, pt_free});
  }
}

// Notes on the local layouts where the first system and the first boot volume went. found receives
// system disk, system extent, boot disk and boot extent, all as source indexes; a pair not found
// is left as the caller set it. One partition can fill both pairs. It must run before the entries
// for extended and free space are added, since their 0 and 0 would be looked up as a real source
// extent.
bool p2v_bmr_restore_controller::_mark_system_boot_partitions(const p2v::vsystem_info& source, int64_t found[4]) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_mark_system_boot_partitions");
  ZKTR_PRINT(TR_DEBUG, "Marking system and boot partitions.\n");
  if (_layout_mapping.empty()) return false;
  bool sys = false, boot = false;
  for (auto& [n, d] : _layout_mapping) {
    for (const layout_partition_s& p : d.partitions) {
      const p2v::vdisk_info* s = source_disk(source, p.disk_no);
      const p2v::vvolume_info* v = s ? volume_at(*s, size_t(p.extent_index)) : nullptr;
      if (!v) continue;
      if (v->is_system && !sys) {
        d.has_system_volume = true;
        d.system_disk_no = found[0] = p.disk_no;
        d.system_extent_index = found[1] = p.extent_index;
        sys = true;
      }
      if (v->is_boot && !boot) {
        d.has_boot_volume = true;
        d.boot_disk_no = found[2] = p.disk_no;
        d.boot_extent_index = found[3] = p.extent_index;
        boot = true;
      }
      if (sys && boot) return true;
    }
  }
  return false;
}

// Only traces. Sizes of unmapped extents are looked up with a bounds test, and one that can't be
// found is shown as 0.
void p2v_bmr_restore_controller::_trace_layouts(const p2v::vsystem_info& source, const p2v::vsystem_info& local) const {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_trace_layouts");
  auto disks = [&](const p2v::vsystem_info& s) {
    for (size_t d = 0; d < s.disks.size(); ++d)
      for (size_t e = 0; e < s.disks[d].extent_info.size(); ++e)
        ZKTR_PRINT(TR_DEBUG, "DISK[%d]-EXTENT[%d]-Offset:%" PRIu64 "\tSize:%" PRIu64 ".\n", int(d), int(e),
                   uint64_t(s.disks[d].extent_info[e].partition_offset), uint64_t(s.disks[d].extent_info[e].partition_size));
  };
  ZKTR_PRINT(TR_DEBUG, "~~~~~~~~~~SOURCE DISK LAYOUT~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n");
  disks(source);
  ZKTR_PRINT(TR_DEBUG, "~~~~~~~~~~LOCAL DISK LAYOUT~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n");
  disks(local);
  ZKTR_PRINT(TR_DEBUG, "~~~~~~~~~~DISK LAYOUT MAPPING~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n");
  for (const auto& [n, d] : _layout_mapping) {
    ZKTR_PRINT(TR_DEBUG, "--------Mapping for dest disk:%d (Free Space Left:%" PRIu64 " )----------\n", int(n), d.free_space);
    for (const layout_partition_s& p : d.partitions)
      ZKTR_PRINT(TR_DEBUG, "-------- => Src Disk: %d\t Extent: %d: Type:%s\n", int(p.disk_no), int(p.extent_index),
                 partition_type_name(p.partition_type));
  }
  for (const auto& [disk, extents] : _unmapped_partitions) {
    ZKTR_PRINT(TR_DEBUG, "--------Unmapped partition on disk: %d------------------------\n", int(disk));
    for (int64_t e : extents) {
      const p2v::vdisk_info* s = source_disk(source, disk);
      const uint64_t size = s && size_t(e) < s->extent_info.size() ? uint64_t(s->extent_info[size_t(e)].partition_size) : 0;
      ZKTR_PRINT(TR_DEBUG, "-------- => Extent: %d, Size:%" PRIu64 "\n", int(e), size);
    }
  }
}

// Builds a new layout for the physical disks of this machine; local is used for the trace only.
// The steps depend on their order: place the partitions, mark system and boot, then set styles and
// types. False can also come with a full layout, when only the system or the boot volume is
// missing from it.
bool p2v_bmr_restore_controller::map_disks_layout(const p2v::vsystem_info& source, const p2v::vsystem_info& local) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::map_disks_layout");
  ZKTR_PRINT(TR_DEBUG, "Mapping disk layout\n");
  if (!get_partitions_mapping(source, _physical_disks())) return false;
  // Zeros also stand for "not found", so the trace below can show disk 0, extent 0 for a volume
  // that was not mapped.
  int64_t found[4] = {0, 0, 0, 0};
  const bool both = _mark_system_boot_partitions(source, found);
  _updating_format_style_on_mapping(source);
  ZKTR_PRINT(TR_DEBUG, "SYSTEM volume( disk:%d, Extent:%d), BOOT volume(disk:%d, Extent:%d) are mapped.\n",
             int(found[0]), int(found[1]), int(found[2]), int(found[3]));
  if (!both) _set_error("WR03101");
  _trace_layouts(source, local);
  return both;
}

// For local disks that already have the source layout: pairs the extents instead of planning new
// ones. Basic disks are matched as a whole and then by offset, dynamic volumes by GUID. True means
// that at least one pair was found, not that all were.
bool p2v_bmr_restore_controller::map_disks_layout_without_init(const p2v::vsystem_info& source,
                                                               const p2v::vsystem_info& local) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::map_disks_layout_without_init");
  bool added = false;
  for (size_t s = 0; s < source.disks.size(); ++s) {
    const p2v::vdisk_info& sd = source.disks[s];
    // Dynamic disks are left to the GUID match below, which works by volume and not by disk.
    if (sd.is_dynamic || !_has_protected_volume(sd)) continue;
    size_t l = 0;
    while (l < local.disks.size() && !(local.disks[l] == sd)) ++l;
    if (l == local.disks.size()) continue;
    const p2v::vdisk_info& ld = local.disks[l];
    for (size_t e = 0; e < sd.extent_info.size(); ++e) {
      bool take = false;
      if (!check_partitions_before_mapping(sd, e, take) || !take) continue;
      for (size_t le = 0; le < ld.extent_info.size(); ++le)
        if (ld.extent_info[le].offset == sd.extent_info[e].offset) {
          // The key is the position in local.disks; the entry holds the local extent, the source
          // disk and the source extent. The offsets must be exactly equal, and a wanted extent
          // without a partner is passed over.
          _exact_mapping[int64_t(l)].insert({int64_t(le), int64_t(s), int64_t(e)});
          added = true;
          break;
        }
    }
  }
  p2v::dynamic_volume_map src, loc;
  p2v::collect_dynamic_volumes(source.disks, src, true);
  p2v::collect_dynamic_volumes(local.disks, loc, false);
  for (const auto& [guid, sv] : src) {
    auto it = loc.find(guid);
    if (it == loc.end() || sv.extents.empty() || it->second.extents.empty()) continue;
    // A dynamic volume may have several extents on several disks. Only the first of each side is
    // paired, which is enough to tie the two volumes together.
    const auto [ld, le] = *it->second.extents.begin();
    const auto [sd, se] = *sv.extents.begin();
    _exact_mapping[int64_t(ld)].insert({int64_t(le), int64_t(sd), int64_t(se)});
    added = true;
  }
  return added;
}

// Names an extent by its recorded type first and, where that does not settle it, by the disk's
// style. efi is only ever set to true, so the caller has to clear it beforehand.
const char* p2v_bmr_restore_controller::extent_type_name(const p2v::vdisk_info& disk, size_t extent_index, bool& efi) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::extent_type_name");
  if (extent_index >= disk.extent_info.size()) return "unknown";
  const p2v::disk_extent_info& e = disk.extent_info[extent_index];
  const bool mbr = disk.partition_style == 1, gpt = disk.partition_style == 2;
  switch (e.type) {
    case 0:
      // On a GPT disk type 0 alone does not tell a recovery partition from one that is not known,
      // so the saved drive layout is searched for it.
      if (gpt) return recovery_partition(disk.partition, e) ? "gpt" : "unknown";
      return mbr ? "unknown" : "free";
    case 32767:
      return "unknown";
    case 1:
      // The limit is 8 MiB: an extent of 8388608 bytes is "free", while one byte less is
      // "reserved".
      return uint64_t(e.size) > 0x7FFFFF ? "free" : "reserved";
    case 4:
      efi = true;
      return "efi";
    case 5:
    case 6:
    case 7:
      return "reserved";
    default:
      break;
  }
  if (gpt) return "gpt";
  if (!mbr) return "unknown";
  // Tested before the loop, because an extended partition lies within its own range and would be
  // named logical there.
  if (extended_type(e.mbr_partition_type)) return "extended";
  // The end of the range is not part of it: with an extended partition at offset 100 and size 50,
  // an extent at 149 is logical and one at 150 is primary.
  for (const p2v::disk_extent_info& x : disk.extent_info)
    if (extended_type(x.mbr_partition_type) && e.offset >= x.offset && e.offset < x.offset + x.size) return "logical";
  return "primary";
}

// On a basic disk the answer is "Primary" without looking further, even for a logical partition.
// The numbers are the VDS volume types and apply to dynamic disks.
const char* p2v_bmr_restore_controller::volume_type_name(const p2v::vdisk_info& disk, const p2v::vvolume_info& v) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::volume_type_name");
  if (!disk.is_dynamic) return "Primary";
  switch (v.volume_type) {
    case 10: return "Simple";
    case 11: return "Spanned";
    case 12: return "Striped";
    case 13: return "Mirrored";
    case 14: return "RAID-5";
    default: return "Unknown";
  }
}
