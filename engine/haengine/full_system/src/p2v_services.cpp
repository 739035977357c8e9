// The replica's services prepared while its Windows is offline: the guest
// services of the platform it starts on switched on, those of the other
// platforms switched off, and the full-system helper service registered so
// that it runs at the replica's first start. The hive is mounted, and the
// privileges turned on, by scoped holders: every road out unloads it.
#include <cstdio>
#include <string>
#include <vector>

#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/hive_loader.h"
#include "system_wrappers/privilege.h"
#include "system_wrappers/reg_key.h"
#include "tlog/zktr.h"

namespace {

struct service_start_s {
  const char16_t* name;
  uint32_t start;
};

constexpr service_start_s hyperv_services[] = {
    {u"vmickvpexchange", 2}, {u"vmicshutdown", 2}, {u"vmicheartbeat", 2},
    {u"vmictimesync", 2},    {u"vmicvss", 2},      {u"storvsc", 0},
};
constexpr service_start_s vmware_services[] = {
    {u"VMware Physical Disk Helper Service", 2},
    {u"vmvss", 3},
    {u"VMTools", 2},
    {u"VMUpgradeHelper", 2},
};
constexpr service_start_s xen_services[] = {{u"xensvc", 2}, {u"xenvbd", 0}};

constexpr uint32_t start_disabled = 4;
// A key left by the former helper may hold keys of its own; no real one is deep.
constexpr int most_key_depth = 16;

std::u16string control_set_key(uint32_t n) {
  char name[24];
  std::snprintf(name, sizeof(name), "ControlSet%03u", n);
  return std::u16string(name, name + std::char_traits<char>::length(name));
}

bool same_ascii_nocase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto low = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

// The key with everything below it; false when something stays.
bool delete_tree(win32::registry::key parent, const std::u16string& name, int depth) {
  if (depth > most_key_depth) return false;
  {
    const win32::registry::key k = parent.open_sub_key(name, plat::KEY_ALL_ACCESS);
    if (k.status() != 0) return false;
    std::vector<std::u16string> kids;
    for (win32::registry::key::sub_key_enumerator e(k.handle()); !e.end(); e.next()) kids.push_back(e.name());
    for (const std::u16string& kid : kids)
      if (!delete_tree(k, kid, depth + 1)) return false;
  }
  return parent.del_sub_key(name);
}

}  // namespace

bool p2v_controller::_disable_services_except_platform(int32_t platform, const std::u16string& windows_dir) {
  ZKTR_ENTRY("p2v_controller::_disable_services_except_platform");
  namespace pv = win32::privilege;
  pv::scoped_privilege backup(pv::backup), restore(pv::restore), environment(pv::system_environment);
  std::u16string dir = windows_dir.empty() ? _get_windows_dir_path() : windows_dir;
  if (!dir.empty() && dir.back() != u'\\') dir += u'\\';
  const std::u16string hive_file = dir + u"system32\\config\\system";
  if (!win32::file_system::is_file(hive_file)) {
    ZKTR_PRINT(TR_ERROR, "Can't find file %s.\n", p2v::narrow(hive_file).c_str());
    return false;
  }
  const std::u16string hive_key = guid_to_wstring(new_guid());
  win32::hive_loader hive(hive_key, hive_file);
  if (hive.status() != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to load hive %s, error %d.\n", p2v::narrow(hive_file).c_str(), hive.status());
    return false;
  }
  uint32_t current = 0;
  {
    const win32::registry::key select(hive_key + u"\\Select", plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
    if (select.status() == 0) current = select.get_value(u"Current");
  }
  const std::u16string control_set = control_set_key(current);
  const int32_t mapped = platform == 2 ? 1 : platform == 4 ? 3 : platform;
  for (int32_t code : {0, 1, 3}) _enable_virtual_platform_services(hive_key, control_set, code, code == mapped);
  return true;
}

void p2v_controller::_enable_virtual_platform_services(const std::u16string& hive_key,
                                                       const std::u16string& control_set, int32_t platform,
                                                       bool enable) {
  const service_start_s* first = nullptr;
  size_t count = 0;
  switch (platform) {
    case 0:
      first = hyperv_services, count = std::size(hyperv_services);
      break;
    case 1:
    case 2:
      first = vmware_services, count = std::size(vmware_services);
      break;
    case 3:
    case 4:
      first = xen_services, count = std::size(xen_services);
      break;
    default:
      return;
  }
  for (size_t i = 0; i < count; ++i) {
    // The storage driver of Hyper-V boots other platforms' disks too.
    if (!enable && same_ascii_nocase(first[i].name, u"storvsc")) continue;
    _set_service_starttype(hive_key, control_set, first[i].name, enable ? first[i].start : start_disabled);
  }
}

bool p2v_controller::_set_service_starttype(const std::u16string& hive_key, const std::u16string& control_set,
                                            const std::u16string& service, uint32_t start) {
  ZKTR_ENTRY("p2v_controller::_set_service_starttype");
  win32::registry::key k(hive_key + u"\\" + control_set + u"\\Services\\" + service, plat::HKEY_LOCAL_MACHINE,
                         plat::KEY_ALL_ACCESS);
  if (k.status() == 2) return true;
  if (k.status() != 0 || !k.set_value(u"Start", start)) {
    ZKTR_PRINT(TR_ERROR, "failed to set service %s start type to %u.\n", p2v::narrow(service).c_str(), start);
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Successfully set service %s start type to %u.\n", p2v::narrow(service).c_str(), start);
  return true;
}

bool p2v_controller::_set_fullsystem_helper_start_state(const std::u16string& hive_key,
                                                        const std::u16string& control_set) {
  ZKTR_ENTRY("p2v_controller::_set_fullsystem_helper_start_state");
  const win32::registry::key services(hive_key + u"\\" + control_set + u"\\Services", plat::HKEY_LOCAL_MACHINE,
                                      plat::KEY_ALL_ACCESS);
  if (services.status() != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to open the services of %s.\n", p2v::narrow(control_set).c_str());
    return false;
  }
  if (services.is_exist(old_helper_service) && !delete_tree(services, old_helper_service, 0))
    ZKTR_PRINT(TR_ERROR, "Failed to remove service %s.\n", p2v::narrow(old_helper_service).c_str());
  const p2v::vsystem_info& sys = _disks_info._vsys_info;
  if (services.is_exist(helper_service)) {
    win32::registry::key helper = services.open_sub_key(helper_service, plat::KEY_ALL_ACCESS);
    if (helper.status() != 0) return false;
    const bool lettered = sys.sys_vol_path.size() >= 2 && sys.sys_vol_path[1] == u':';
    if (!sys.install_dir.empty() && !sys.sys_vol_path.empty() && sys.install_dir[0] != sys.sys_vol_path[0]) {
      if (!lettered) {
        ZKTR_PRINT(TR_ERROR, "The system volume %s has no drive letter; the helper's path is kept.\n",
                   p2v::narrow(sys.sys_vol_path).c_str());
      } else {
        const std::u16string image = u"\"" + sys.sys_vol_path.substr(0, 1) +
                                     u":\\Program Files\\QV\\Keldrane TDX\\Engine\\vq_p2v.exe\" run";
        helper.set_value(u"ImagePath", image.c_str(), true);
        ZKTR_PRINT(TR_DEBUG, "service installed on non-system driver, change to system volume %s\n",
                   p2v::narrow(image).c_str());
      }
    }
    return helper.set_value(u"Start", uint32_t{2});
  }
  win32::registry::key helper = services.create_item(helper_service);
  bool ok = helper.status() == 0;
  if (ok) {
    std::vector<std::u16string> depends{u"Winmgmt", u"PlugPlay"};
    if (services.is_exist(u"Netman")) depends.push_back(u"Netman");
    ok = helper.set_value(u"ErrorControl", uint32_t{1}) && helper.set_value(u"Start", uint32_t{2}) &&
         helper.set_value(u"Type", uint32_t{16}) && helper.set_value(u"DisplayName", helper_service, false) &&
         helper.set_value(u"DependOnService", depends) &&
         helper.set_value(u"Description",
                          u"Install virtual machine integration tools and setup network resource on virtual "
                          u"machine startup",
                          false) &&
         helper.set_value(u"ObjectName", u"LocalSystem", false) &&
         helper.set_value(u"ImagePath", u"\"%SystemDrive%\\Program Files\\QV\\Keldrane TDX\\Engine\\vq_p2v.exe\" run",
                          true);
  }
  ZKTR_PRINT(TR_DEBUG, "Update registry hive file %s to let vq_p2v auto run, %s.\n", p2v::narrow(hive_key).c_str(),
             ok ? "successfully" : "failed");
  return helper.status() == 0;
}
