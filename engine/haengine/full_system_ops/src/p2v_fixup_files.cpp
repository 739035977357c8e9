// The replica's offline Windows given the files it needs on virtual hardware:
// the IDE or SCSI driver and, on Windows Server 2003, the HAL and kernel for
// the machine's processors, each from the newest cabinet of the replica's
// own driver cache; the platform's own update; and what the helper program
// reads at the machine's first start. Every place comes from the replica's
// metadata, so a path is taken only when it names a folder beneath a
// mounted volume of the replica; file names are the fixed ones below.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fixup_text.h"
#include "full_system_ops/p2v_ha_controller.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "storage_utilities/cab_reader.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/file_version.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/hive_loader.h"
#include "system_wrappers/privilege.h"
#include "system_wrappers/reg_key.h"
#include "tlog/zktr.h"

namespace fs = win32::file_system;

namespace {

using fixup::u8;
using fixup::with_separator;

bool is_cab(const std::u16string& name) {
  if (name.size() < 4 || name[name.size() - 4] != u'.') return false;
  std::u16string ext = name.substr(name.size() - 3);
  for (char16_t& c : ext)
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  return ext == u"cab";
}

// The folder and its missing parents.
bool make_folder(std::u16string folder) {
  while (folder.size() > 3 && folder.back() == u'\\') folder.pop_back();
  if (fs::is_directory(folder)) return true;
  return fs::file(folder).create_parent_folders() && fs::folder::create(folder);
}

// A scenario key as a folder name: no separator, drive or step up.
bool plain_name(const std::u16string& name) {
  return !name.empty() && name != u"." && name != u".." && name.find_first_of(u"\\/:") == std::u16string::npos &&
         name.find(u'\0') == std::u16string::npos;
}

// "X.Y.Z.W" as four numbers; none for anything else.
std::optional<std::vector<int>> four_numbers(const std::u16string& text) {
  int a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(u8(text).c_str(), "%d.%d.%d.%d%c", &a, &b, &c, &d, &tail) < 4) return std::nullopt;
  return std::vector<int>{a, b, c, d};
}

}  // namespace

bool p2v_ha_controller::_check_and_install_ide_drive() {
  ZKTR_ENTRY("p2v_ha_controller::_check_and_install_ide_drive");
  const std::u16string drivers = with_separator(_get_windows_dir_path()) + u"system32\\drivers\\";
  std::u16string file;
  const char* trace = nullptr;
  if (_platform_type() == virtualization::platform_hyperv) {
    file = u"intelide.sys";
    trace = "Install IDE driver, file path %s\n";
  } else if (_disks_info._vsys_info.os <= 3) {
    file = u"symmpi.sys";
    trace = "Install LSI Logic controller driver, file path %s\n";
  } else {
    return true;
  }
  if (fs::is_file(drivers + file)) return true;
  ZKTR_PRINT(TR_DEBUG, trace, u8(drivers + file).c_str());
  _update_sys_driver(file, drivers);
  return fs::is_file(drivers + file);
}

void p2v_ha_controller::_update_sys_driver(const std::u16string& file, const std::u16string& folder,
                                           const char16_t* new_name) {
  ZKTR_ENTRY("p2v_ha_controller::_update_sys_driver");
  const std::u16string cabs = with_separator(_get_windows_dir_path()) + u"Driver Cache\\" +
                              (_disks_info._vsys_info.is_x86 ? u"i386\\" : u"amd64\\");
  if (!fs::is_directory(cabs)) {
    ZKTR_PRINT(TR_ERROR, "Cab folder is not exist:%s\n", u8(cabs).c_str());
    return;
  }
  std::vector<fs::folder::entry> found;
  for (fs::folder::enumerator list(cabs); list.has_next();) {
    const fs::folder::entry e = list.next();
    if (!(e.attributes & fs::FILE_ATTRIBUTE_DIRECTORY) && is_cab(e.name)) found.push_back(e);
  }
  std::stable_sort(found.begin(), found.end(), [](const fs::folder::entry& a, const fs::folder::entry& b) {
    return a.last_write_time > b.last_write_time;
  });
  const std::u16string target = with_separator(folder) + (new_name ? std::u16string(new_name) : file);
  for (const fs::folder::entry& e : found) {
    const std::u16string cab = cabs + e.name;
    ZKTR_PRINT(TR_DEBUG, "Extracting cab file to find drivers:%s\n", u8(cab).c_str());
    win32::compress::cab_reader reader(cab);
    if (reader.status() != 0 || !reader.extract(file, with_separator(folder), new_name)) continue;
    ZKTR_PRINT(TR_DEBUG, "extract cab file successfully:%s\n", u8(target).c_str());
    if (!fs::is_file(target))
      ZKTR_PRINT(TR_ERROR, "%s is not a file.\n", u8(target).c_str());
    else if (fs::is_empty_file(target))
      ZKTR_PRINT(TR_ERROR, "File %s is empty.\n", u8(target).c_str());
    return;
  }
}

bool p2v_ha_controller::_update_hal(uint16_t processors) {
  ZKTR_ENTRY("p2v_ha_controller::_update_hal");
  const p2v::vsystem_info& sys = _disks_info._vsys_info;
  if (sys.os != 2 && sys.os != 3) return true;
  const std::u16string system32 = with_separator(_get_windows_dir_path()) + u"system32\\";
  const std::u16string ntdll = system32 + u"ntdll.dll";
  win32::file_version version(ntdll.c_str());
  const std::optional<std::vector<int>> v =
      version.load_verinfo() ? four_numbers(version.product_version(win32::file_version::default_translation))
                             : std::nullopt;
  // KB3045999 on the production server keeps its own HAL working anywhere.
  if (v && *v == std::vector<int>{5, 2, 3790, 5583}) {
    ZKTR_PRINT(TR_DEBUG,
               "Not update HAL files for that KB3045999 is installed on the production server (hal: %d, processors: "
               "%d).\n",
               sys.hal, int(processors));
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Update HAL files.\n");
  if (sys.hal != 4 && processors == 1) {
    _update_sys_driver(u"halaacpi.dll", system32, u"hal.dll");
    _update_sys_driver(u"ntoskrnl.exe", system32);
    _update_sys_driver(u"ntkrnlpa.exe", system32);
  } else if (sys.hal != 5 && processors > 1) {
    _update_sys_driver(u"halmacpi.dll", system32, u"hal.dll");
    _update_sys_driver(u"ntkrnlmp.exe", system32, u"ntoskrnl.exe");
    _update_sys_driver(u"ntkrpamp.exe", system32, u"ntkrnlpa.exe");
  }
  return true;
}

bool p2v_ha_controller::_special_vm_update() {
  ZKTR_ENTRY("p2v_ha_controller::_special_vm_update");
  const p2v::vsystem_info& sys = _disks_info._vsys_info;
  virtualization::vm_update_request_s request;
  request.driver_folder = with_separator(_vm_folder()) + u"DMPS\\VM_INIT\\";
  request.windows_dir = _get_windows_dir_path();
  request.os = sys.os;
  request.is_x86 = sys.is_x86 ? 1 : 0;
  const std::optional<std::u16string> engine = path_below_drive(sys.install_dir);
  const std::u16string drive = _get_system_drive_path();
  if (engine && !drive.empty())
    request.engine_dir = with_separator(drive) + *engine;
  else
    ZKTR_PRINT(TR_ERROR, "The installation folder %s is no folder of a mounted drive; no engine folder is given.\n",
               u8(sys.install_dir).c_str());
  if (!platform().inject_drivers(request)) {
    ZKTR_PRINT(TR_ERROR, "Fail to do special vm update.\n");
    return false;
  }
  return true;
}

std::u16string p2v_ha_controller::_disk_config_source() const {
  return with_separator(_vm_folder()) + _key + u".dat";
}

bool p2v_ha_controller::_copy_disk_config_file() {
  ZKTR_ENTRY("p2v_ha_controller::_copy_disk_config_file");
  const std::optional<std::u16string> engine = path_below_drive(_disks_info._vsys_info.install_dir);
  const std::u16string drive = _get_system_drive_path();
  if (!engine || !plain_name(_key) || drive.empty()) {
    ZKTR_PRINT(TR_ERROR, "The installation folder %s is no folder of a mounted drive; the disk config file is not copied.\n",
               u8(_disks_info._vsys_info.install_dir).c_str());
    return true;
  }
  const std::u16string target = with_separator(drive) + *engine + u"\\vm\\" + _key;
  if (!make_folder(target)) {
    ZKTR_PRINT(TR_ERROR, "Create folder in switchover vm failed.\n");
    return false;
  }
  if (!fs::copy_file(_disk_config_source(), target + u"\\" + _key + u".dat")) {
    ZKTR_PRINT(TR_ERROR, "Copy disk config file to switchover vm failed.\n");
    return false;
  }
  return true;
}

bool p2v_ha_controller::_copy_disk_config_file_for_vq_p2v() {
  ZKTR_ENTRY("p2v_ha_controller::_copy_disk_config_file_for_vq_p2v");
  save_disks_info(_key, _working_dir, _disks_info);
  const std::u16string drive = _get_system_drive_path();
  if (drive.empty() || !fs::copy_file(_disk_config_source(), with_separator(drive) + u"vq_p2v_disk_config.dat")) {
    ZKTR_PRINT(TR_ERROR, "Failed to copy disk config file for vq_p2v.exe\n");
    return false;
  }
  return true;
}

bool p2v_ha_controller::_copy_vq_p2v_binaries() {
  ZKTR_ENTRY("p2v_ha_controller::_copy_vq_p2v_binaries");
  const p2v::vsystem_info& sys = _disks_info._vsys_info;
  namespace pv = win32::privilege;
  pv::scoped_privilege backup(pv::backup), restore(pv::restore);
  const std::u16string hive_file = with_separator(_get_windows_dir_path()) + u"system32\\config\\SOFTWARE";
  if (!fs::is_file(hive_file)) {
    ZKTR_PRINT(TR_ERROR, "Can't find file %s.\n", u8(hive_file).c_str());
    return false;
  }
  const std::u16string hive_key = guid_to_wstring(new_guid());
  win32::hive_loader hive(hive_key, hive_file);
  if (hive.status() != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to load hive %s, error %d.\n", u8(hive_file).c_str(), hive.status());
    return false;
  }
  char16_t text[128] = {};
  {
    const win32::registry::key engine(hive_key + u"\\QV\\Keldrane TDX\\Engine", plat::HKEY_LOCAL_MACHINE,
                                      plat::KEY_READ);
    uint32_t type = 0, size = sizeof(text) - sizeof(char16_t);
    if (engine.status() != 0 || !engine.get_value(u"Install_Dir", &type, text, &size) || type != plat::REG_SZ)
      text[0] = 0;
  }
  const std::u16string install(text);
  const char16_t system = sys.sys_vol_path.size() >= 2 && sys.sys_vol_path[1] == u':' ? sys.sys_vol_path[0] : 0;
  if (!install.empty() && install[0] == system) return true;
  ZKTR_PRINT(TR_DEBUG, "installed on non-system volume, need copy vq_p2v to VM\n");
  std::u16string volume;
  for (const p2v::vdisk_info& d : sys.disks)
    for (const p2v::vvolume_info& v : d.volume_info)
      if (!install.empty() && v.driver_letter == install[0]) volume = _get_volume_path_name(install.substr(0, 1), 1);
  if (install.size() <= 3) {
    ZKTR_PRINT(TR_ERROR, "Engine installed path too short %s\n", u8(volume).c_str());
    return false;
  }
  std::u16string trimmed = install;
  if (trimmed.back() == u'\\') trimmed.pop_back();
  const std::optional<std::u16string> below = path_below_drive(trimmed);
  const std::u16string drive = _get_system_drive_path();
  if (!below || volume.empty() || drive.empty()) {
    ZKTR_PRINT(TR_ERROR, "The engine's folder %s is no folder of a mounted volume; nothing is copied.\n",
               u8(install).c_str());
    return false;
  }
  std::u16string source = with_separator(volume) + *below + u"\\";
  std::u16string target = with_separator(drive) + u"Program Files\\QV\\Keldrane TDX\\Engine\\";
  ZKTR_PRINT(TR_DEBUG, "p2v_source_path %s\n", u8(source).c_str());
  ZKTR_PRINT(TR_DEBUG, "p2v_target_path, %s\n", u8(target).c_str());
  const auto copy_all = [&](std::initializer_list<const char16_t*> names) {
    if (!make_folder(target))
      ZKTR_PRINT(TR_ERROR, "file_manipulation_n::create_directory return false, %s, error %u\n", u8(target).c_str(),
                 plat::last_error());
    for (const char16_t* name : names)
      if (!fs::copy_file(source + name, target + name))
        ZKTR_PRINT(TR_ERROR, "Can't copy file %s.\n", u8(source + name).c_str());
  };
  copy_all({u"vq_p2v.exe", u"mtk.dll", u"tlog.dll", u"txnshim.dll"});
  source += u"vq_p2v\\";
  target += u"vq_p2v\\";
  copy_all({u"vq_p2v.exe", u"mtk.dll", u"atl100.dll", u"tlog.dll", u"txnshim.dll", u"msvcp100.dll", u"msvcr100.dll"});
  return true;
}
