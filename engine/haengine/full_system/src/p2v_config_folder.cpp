// The engine's files that came over with the replicated system and must not
// run in the replica: the scenario's configuration folder and the helper's
// file. Their places come from the replica's metadata, so a path is taken
// only when it names a folder beneath the mounted volume, never the volume
// itself and never a step out of it.
#include <cstdio>
#include <string>

#include "authentication/object_security.h"
#include "full_system/p2v_controller.h"
#include "ha_core/vm_network_mapping.h"
#include "p2v_text.h"
#include "platform/utf.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/hive_loader.h"
#include "system_wrappers/privilege.h"
#include "system_wrappers/reg_key.h"
#include "tlog/zktr.h"
#include "utl/file_manipulation.h"

namespace {

constexpr uint32_t install_dir_bytes = 256;

bool is_drive_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

}  // namespace

std::optional<std::u16string> p2v_controller::path_below_drive(const std::u16string& path) {
  if (path.size() <= 3 || !is_drive_letter(path[0]) || path[1] != u':' || path[2] != u'\\') return std::nullopt;
  const std::u16string rel = path.substr(3);
  // Every part a name: no empty part, no "." or "..", no NUL, no second drive.
  size_t start = 0;
  for (;;) {
    const size_t end = rel.find_first_of(u"\\/", start);
    const std::u16string part = rel.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
    if (part.empty() || part == u"." || part == u".." || part.find(u'\0') != std::u16string::npos ||
        part.find(u':') != std::u16string::npos)
      return std::nullopt;
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  return rel;
}

bool p2v_controller::_remove_config_folder(const std::u16string& windows_dir) {
  ZKTR_ENTRY("p2v_controller::_remove_config_folder");
  const p2v::vsystem_info& sys = _disks_info._vsys_info;
  const std::optional<std::u16string> install = path_below_drive(sys.install_dir);
  if (!install) {
    ZKTR_PRINT(TR_ERROR, "The installation folder %s is no folder of a drive; its configuration folder is left.\n",
               p2v::narrow(sys.install_dir).c_str());
    return false;
  }
  char port[16];
  std::snprintf(port, sizeof(port), "%u", unsigned(sys.engine_port));
  const std::u16string rel = *install + u"\\config_" + plat::utf8_to_utf16(port);
  std::u16string base;
  {
    namespace pv = win32::privilege;
    pv::scoped_privilege backup(pv::backup), restore(pv::restore);
    std::u16string dir = windows_dir.empty() ? _get_windows_dir_path() : windows_dir;
    if (!dir.empty() && dir.back() != u'\\') dir += u'\\';
    const std::u16string hive_file = dir + u"system32\\config\\SOFTWARE";
    if (!win32::file_system::is_file(hive_file)) {
      ZKTR_PRINT(TR_ERROR, "Can't find file %s.\n", p2v::narrow(hive_file).c_str());
    } else {
      const std::u16string hive_key = guid_to_wstring(new_guid());
      win32::hive_loader hive(hive_key, hive_file);
      if (hive.status() == 0) {
        char16_t install[install_dir_bytes / 2] = {};
        {
          const win32::registry::key engine(hive_key + u"\\QV\\Keldrane TDX\\Engine", plat::HKEY_LOCAL_MACHINE,
                                            plat::KEY_ALL_ACCESS);
          uint32_t type = 0, size = sizeof(install) - sizeof(char16_t);
          if (engine.status() != 0 || !engine.get_value(u"Install_Dir", &type, install, &size) ||
              type != plat::REG_SZ)
            install[0] = 0;
        }
        const char16_t drive = install[0];
        const char16_t system = sys.sys_vol_path.size() >= 2 && sys.sys_vol_path[1] == u':' ? sys.sys_vol_path[0] : 0;
        if (drive != system) {
          ZKTR_PRINT(TR_DEBUG, "TDX is installed on non-system volume.\n");
          for (const p2v::vdisk_info& d : sys.disks)
            for (const p2v::vvolume_info& v : d.volume_info)
              if (base.empty() && drive != 0 && v.driver_letter == drive)
                base = _get_volume_path_name(std::u16string(1, drive), 1);
        }
      }
    }
  }
  if (base.empty()) base = _get_system_drive_path();
  if (base.empty()) {
    ZKTR_PRINT(TR_ERROR, "No mounted volume holds the configuration folder %s.\n", p2v::narrow(rel).c_str());
    return false;
  }
  if (base.back() != u'\\') base += u'\\';
  const std::string folder = p2v::narrow(base + rel);
  ZKTR_PRINT(TR_DEBUG, "Remove all the contents under folder %s.\n", folder.c_str());
  return file_manipulation_n::remove_path(folder.c_str());
}

bool p2v_controller::_remove_useless_file() {
  ZKTR_ENTRY("p2v_controller::_remove_useless_file");
  const std::optional<std::u16string> install = path_below_drive(_disks_info._vsys_info.install_dir);
  std::u16string base = _get_system_drive_path();
  if (!install || base.empty()) {
    ZKTR_PRINT(TR_ERROR, "The helper's file of %s is no file of a mounted drive; it is left.\n",
               p2v::narrow(_disks_info._vsys_info.install_dir).c_str());
    return false;
  }
  if (base.back() != u'\\') base += u'\\';
  const std::string file = p2v::narrow(base + *install + u"\\vq_p2v.xml");
  if (!win32::file_system::is_file(plat::utf8_to_utf16(file))) return true;
  ZKTR_PRINT(TR_DEBUG, "Remove file %s.\n", file.c_str());
  if (!file_security_c().give_me_full_access(file.c_str(), nullptr))
    ZKTR_PRINT(TR_DEBUG, "Unable to get full access for file %s.\n", file.c_str());
  return file_manipulation_n::remove_file(file.c_str());
}

bool p2v_controller::_save_network_mapping_to_file(const std::vector<vm_network_mapping_s>& mappings,
                                                   int16_t platform_type) {
  ZKTR_ENTRY("p2v_controller::_save_network_mapping_to_file");
  // No mounted system drive: the local one (a restored machine's own).
  return p2v::save_network_mapping_to_file(get_p2v_config_path(_get_system_drive_path()), mappings, platform_type);
}
