// The layout package: on the master the protected disks described in
// "layout.dat" (and the system partition's used clusters in
// "reserve_partition.rsp" when it is not protected itself), packed into
// "fullsys.pac"; on the replica the package unpacked beneath the working
// directory and its layout loaded, or the layout replaced by the replica's.
#include <algorithm>
#include <cstdio>
#include <set>

#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/hive_loader.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/pack_file.h"
#include "system_wrappers/volume.h"
#include "system_wrappers/volume_enum.h"
#include "tlog/zktr.h"
#include "utl/sys_info.h"

namespace fs = win32::file_system;

namespace {

constexpr const char16_t* layout_name = u"layout.dat";
constexpr const char16_t* reserve_name = u"reserve_partition.rsp";
constexpr const char16_t* bcd_hive = u"BCD00000000";

// Makes one separator of both kinds, so that the search for the last backslash also works on a
// path given with slashes.
std::u16string backslashed(std::u16string s) {
  for (char16_t& ch : s)
    if (ch == u'/') ch = u'\\';
  return s;
}

// The trailing backslash is kept, so a file name can be appended directly: "D:/a/b.pac" gives
// "D:\a\". A bare file name gives an empty string, which create_packed_disks refuses.
std::u16string parent_folder(const std::u16string& path) {
  const std::u16string p = backslashed(path);
  const size_t slash = p.rfind(u'\\');
  return slash == std::u16string::npos ? std::u16string() : p.substr(0, slash + 1);
}

// A free function has no access to the controller's reporting, so the controller is passed in for
// the error alone.
bool make_folder(p2v_controller& c, const std::u16string& folder) {
  if (fs::is_directory(folder) || fs::folder::create(folder)) return true;
  c.report("ER06009", folder);
  return false;
}

// A stale layout of an earlier package is never loaded in place of this one's.
bool unpack_into(const std::u16string& package, const std::u16string& folder) {
  ZKTR_ENTRY("p2v_controller::unpack");
  if (fs::path_exists(folder + layout_name)) fs::delete_file(folder + layout_name);
  fs::pack_reader reader(package);
  reader.unpack(folder);
  ZKTR_PRINT(TR_DEBUG, "Unpack %s to folder %s done.\n", p2v::narrow(package).c_str(), p2v::narrow(folder).c_str());
  return std::find(reader.files.begin(), reader.files.end(), folder + layout_name) != reader.files.end();
}

// The placeholder is left in the text for filled() to replace. With folder "D:\p\", computer name
// HOST and name part "A-" the pattern is "D:\p\HOST-A-DISK%02d.vhd".
std::u16string file_name_pattern(const std::u16string& folder, const std::u16string& name_part) {
  return folder + win32::get_computer_name_ex(4) + u"-" + name_part + u"DISK%02d.vhd";
}

// Disk 3 gives "03", 12 gives "12" and 100 gives "100". The pattern itself is not used as a format
// string, so a percent sign in a folder name does no harm. A pattern without the placeholder comes
// back unchanged.
std::u16string filled(const std::u16string& pattern, int32_t disk) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%02d", int(disk));
  std::u16string out = pattern;
  const size_t at = out.find(u"%02d");
  if (at != std::u16string::npos) out.replace(at, 4, plat::utf8_to_utf16(digits));
  return out;
}

// Follows the chain of master records as well, and stops at the first dynamic disk or where a
// record has no master.
bool packed_has_dynamic(const p2v::p2v_disks_info& info) {
  for (const p2v::vdisk_info& d : info._vsys_info.disks)
    if (d.is_dynamic) return true;
  return info._master_disks_info && packed_has_dynamic(*info._master_disks_info);
}

}  // namespace

// With UEFI boot the recovery partitions are mounted and the result is true in any case. Otherwise
// the first system volume found decides, and a host where none is found also counts as success.
bool p2v_controller::mount_system_volume() {
  ZKTR_ENTRY("p2v_controller::mount_system_volume");
  if (sys_info_c::is_uefi_boot()) {
    for (fs::volume& v : fs::enum_volumes()) {
      std::u16string id;
      if (v.is_winre_partiton(id) && !v.is_mounted()) v.ensure_mounted();
    }
    return true;
  }
  for (fs::volume& v : fs::enum_volumes()) {
    if (!v.is_system_volume()) continue;
    // A letter, a folder or a mounted state is enough; mounting is tried just when the volume has
    // none of them.
    if (!v.drive_path().empty() || !v.mount_points().empty() || v.is_mounted()) return true;
    const std::string name = p2v::narrow(v.name());
    if (!v.ensure_mounted()) {
      ZKTR_PRINT(TR_ERROR, "Fail to mount system volume without drive letter. Name: %s.\n", name.c_str());
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Successfully mount system volume without drive letter. Name: %s.\n", name.c_str());
    return true;
  }
  return true;
}

// Gathers the volumes and their disks, adds the system partition when it is not among them,
// describes it all in the layout file and packs that. The working files are written beside the
// package, so its folder must already exist.
bool p2v_controller::create_packed_disks(const std::vector<std::string>& volumes, const char* package,
                                         const char* name_part) {
  ZKTR_ENTRY("p2v_controller::create_packed_disks");
  const std::u16string package_path = backslashed(plat::utf8_to_utf16(package ? package : ""));
  const std::u16string folder = parent_folder(package_path);
  if (folder.empty() || !fs::is_directory(folder)) {
    ZKTR_PRINT(TR_ERROR, "VM dir for P2V must be an exist folder,but the path %s is not a folder!\n",
               p2v::narrow(folder).c_str());
    return false;
  }
  mount_system_volume();
  std::vector<std::u16string> names;
  // A set, because several volumes may lie on one disk and one volume may span several disks:
  // volumes on disks 0, 0 and 1 give 0 and 1.
  std::set<int32_t> disks;
  bool system_protected = false;
  for (const std::string& text : volumes) {
    const std::u16string name = get_volume_guid_path(plat::utf8_to_utf16(text));
    fs::volume v(name, 0);
    if (v.is_system_volume()) system_protected = true;
    names.push_back(name);
    for (uint64_t n : v.disk_numbers()) disks.insert(int32_t(n));
  }
  bool pack_reserve = false;
  if (!system_protected) {
    std::u16string system;
    const bool uefi = sys_info_c::is_uefi_boot();
    if (uefi) {
      ZKTR_PRINT(TR_DEBUG, "Found UEFI boot system volume.\n");
      system = fs::get_system_volume_global_root_name();
    } else {
      for (fs::volume& v : fs::enum_volumes())
        if (v.is_system_volume()) {
          system = v.name();
          break;
        }
    }
    if (system.empty()) {
      ZKTR_PRINT(TR_ERROR, "Unable to find system volume %s without driver letter.\n", p2v::narrow(system).c_str());
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Found system volume %s without driver letter.\n", p2v::narrow(system).c_str());
    // While the boot configuration is loaded as a registry hive, its file is held open on the very
    // partition to be saved. It is unloaded for the time of the save.
    if (!win32::hive_loader::unload_key(bcd_hive))
      ZKTR_PRINT(TR_ERROR, "Fail to unload the BCD file from registry table.\n");
    const bool saved = fs::volume::save_volume_to_file(system, folder + reserve_name);
    // The hive is loaded again before the result of the save is looked at, so a failed save does
    // not leave the host without it.
    const std::u16string store = system + (uefi ? u"EFI\\Microsoft\\Boot\\BCD" : u"Boot\\BCD");
    if (!win32::hive_loader::load_key(store, bcd_hive))
      ZKTR_PRINT(TR_ERROR, "Fail to load the BCD file from registry table.\n");
    if (!saved) {
      ZKTR_PRINT(TR_ERROR, "Fail to save reserve partition file.\n");
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Successful save reserve partition file.\n");
    fs::volume v(system, 0);
    // The system partition may lie on a disk with no protected volume, and that disk has to be
    // described too.
    for (uint64_t n : v.disk_numbers()) disks.insert(int32_t(n));
    // With UEFI the name is a device path from the GLOBALROOT namespace and is used as it is; the
    // other kind is first turned into its volume GUID path.
    names.push_back(uefi ? system : get_volume_guid_path(system));
    pack_reserve = true;
  }
  p2v::p2v_disks_info layout;
  p2v_controller describer("0", 0, nullptr, nullptr, true);
  // The names and disks must be complete by now, including those of the system partition added
  // above.
  if (!describer.get_sys_info_by_source(std::vector<int32_t>(disks.begin(), disks.end()), names, system_protected,
                                        layout._vsys_info))
    return false;
  const std::u16string pattern = file_name_pattern(folder, plat::utf8_to_utf16(name_part ? name_part : ""));
  // A dynamic layout is named disk by disk only once it is converted.
  if (packed_has_dynamic(layout))
    layout._vdisk_map[0] = pattern;
  else
    for (int32_t n : disks) layout._vdisk_map[n] = filled(pattern, n);
  // No machine exists yet, so the record starts empty and carries the id that stands for none. The
  // step after a machine's creation turns such a record away.
  layout._last_vm_record = p2v::snapshot_s();
  layout._last_vm_record.instance_id = no_vm_id;
  // Taken from the map, so it has to follow the naming above. For a dynamic layout this is the
  // single unfilled pattern.
  for (const auto& [n, file] : layout._vdisk_map) layout._last_vm_record.vhd_files.push_back(file);
  layout._root_directories_in_sceanrio.clear();
  // These are the names as the caller gave them, not the volume GUID paths they were resolved to.
  for (const std::string& text : volumes) layout._root_directories_in_sceanrio.push_back(plat::utf8_to_utf16(text));
  if (!layout.save_disks_info(folder + layout_name)) {
    ZKTR_PRINT(TR_ERROR, "Fail to open output file to serialize disk layout data.\n");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Successfully serialize disk layout data.\n");
  std::vector<std::u16string> members{folder + layout_name};
  if (pack_reserve) members.push_back(folder + reserve_name);
  fs::pack_files(members, package_path);
  ZKTR_PRINT(TR_DEBUG, "Pack files to %s done.\n", p2v::narrow(package_path).c_str());
  return true;
}

// The layout lands in out; with save it is also stored under the controller's key in the working
// directory, where it outlasts the unpacked copy.
bool p2v_controller::unpack_and_load_disk_info(const char* package, p2v::p2v_disks_info& out, bool save) {
  ZKTR_ENTRY("p2v_controller::unpack_and_load_disk_info");
  const std::u16string folder = _unpack_folder();
  if (!make_folder(*this, folder)) return false;
  const std::u16string package_path = backslashed(plat::utf8_to_utf16(package ? package : ""));
  unpack_into(package_path, folder);
  ZKTR_PRINT(TR_DEBUG, "Loading layout from file %s.\n", p2v::narrow(folder + layout_name).c_str());
  // The unpacking cleared away an earlier layout first, so a package that brings none shows up as
  // a failed load here.
  if (!out.load_disks_info(folder + layout_name)) return false;
  if (!save) return true;
  ZKTR_PRINT(TR_DEBUG, "Saving layout information for BMR recovery.\n");
  return save_disks_info(_key, _working_dir, out);
}

// Keeps the package's other content and exchanges the layout: unpack, put the layout aside, copy
// the replica's own in its place, pack again under the same path.
bool p2v_controller::repack_and_disk_info(const char* package) {
  ZKTR_ENTRY("p2v_controller::repack_and_disk_info");
  const std::u16string folder = _unpack_folder();
  if (!make_folder(*this, folder)) return false;
  const std::u16string package_path = backslashed(plat::utf8_to_utf16(package ? package : ""));
  unpack_into(package_path, folder);
  const std::u16string layout = folder + layout_name, backup = layout + u".bak";
  ZKTR_PRINT(TR_DEBUG, "Rename file %s to %s.\n", p2v::narrow(layout).c_str(), p2v::narrow(backup).c_str());
  // An earlier backup is deleted first, or it would stand in the way of the move.
  if (fs::path_exists(backup)) fs::delete_file(backup);
  fs::move_file(layout, backup);
  const std::u16string mine = _working_dir + _key + u".dat";
  ZKTR_PRINT(TR_DEBUG, "Copy file %s to %s.\n", p2v::narrow(mine).c_str(), p2v::narrow(layout).c_str());
  // The package is not written until this copy has succeeded, so a failure here leaves it as it
  // was.
  if (!fs::copy_file(mine, layout)) {
    ZKTR_PRINT(TR_ERROR, "Fail to copy file.\n");
    return false;
  }
  std::vector<std::u16string> members{layout};
  // The reserved partition's file is there just when the system partition was not protected
  // itself, so its absence is normal and not an error.
  if (fs::is_file(folder + reserve_name)) members.push_back(folder + reserve_name);
  fs::pack_files(members, package_path);
  ZKTR_PRINT(TR_DEBUG, "Pack files to %s done.\n", p2v::narrow(package_path).c_str());
  return true;
}
