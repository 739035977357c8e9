// The full-system helper registered in the replica guest's offline SYSTEM
// hive while the guest is off: a service of its own process that starts with
// the guest, after WMI and Plug and Play (and the network connections when
// the guest has them), and a service-start time-out long enough for it.
#include <cstdio>
#include <string>
#include <vector>

#include "hyperv_mng/hyperv_guest.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/hive_loader.h"
#include "system_wrappers/privilege.h"
#include "system_wrappers/reg_key.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/stream.h"

namespace hyperv_mng_n {
namespace {

using win32::registry::key;

std::u16string control_set_name(uint32_t n) {
  char name[24];
  std::snprintf(name, sizeof(name), "ControlSet%03u", n);
  const std::string s(name);
  return std::u16string(s.begin(), s.end());
}

// The service's values; a failed write is the key's to trace.
void write_service(const key& services, bool backward) {
  ZKTR_ENTRY("hyperv_mng_n::run_vq_p2v_as_service");
  key service = services.is_exist(helper_service_name)
                    ? services.open_sub_key(helper_service_name, plat::KEY_SET_VALUE)
                    : services.create_item(helper_service_name);
  service.set_value(u"ErrorControl", uint32_t{1});
  service.set_value(u"Start", uint32_t{2});
  service.set_value(u"Type", uint32_t{16});
  service.set_value(u"DisplayName", helper_service_name, false);
  std::vector<std::u16string> depends{u"Winmgmt", u"PlugPlay"};
  if (services.is_exist(u"Netman")) {
    ZKTR_PRINT(TR_DEBUG, "Network connections service is exist, need add this dependence.\n");
    depends.push_back(u"Netman");
  }
  service.set_value(u"DependOnService", depends);
  service.set_value(u"Description",
                    u"Install virtual machine integration tools and setup network resource on virtual machine startup",
                    false);
  service.set_value(u"ObjectName", u"LocalSystem", false);
  service.set_value(u"ImagePath", helper_image_path(backward).c_str(), true);
  if (const int delayed = cfg_get_int("DelayedAutoStart", 0); delayed != 0) {
    ZKTR_PRINT(TR_DEBUG, "DelayedAutoStart set to %d, set DelayedAutoStart registry file\n", delayed);
    service.set_value(u"DelayedAutoStart", uint32_t{1});
  }
}

}  // namespace

std::u16string helper_image_path(bool backward) {
  const std::u16string tools = helper_tools_folder;
  return u"\"" + tools + u"vq_p2v.exe\" path \"" + tools +
         (backward ? u"hyperv_config_forward.dat\" true true" : u"hyperv_config_backward.dat\" true false");
}

bool run_vq_p2v_as_service(const utl_stream_c& hive, bool& is_32bit_guest, bool backward) {
  ZKTR_ENTRY("hyperv_mng_n::run_vq_p2v_as_service");
  namespace pv = win32::privilege;
  pv::scoped_privilege backup(pv::backup), restore(pv::restore), environment(pv::system_environment);
  const std::u16string file = utf8_to_wstring(hive.c_str());
  if (file.empty() || !win32::file_system::is_file(file)) {
    ZKTR_PRINT(TR_ERROR, "Can't find file %s.\n", hive.c_str());
    return false;
  }
  const std::u16string hive_key = guid_to_wstring(new_guid());
  win32::hive_loader loaded(hive_key, file);
  if (loaded.status() != 0) return false;
  // Every key below is closed before the loader unloads the hive.
  std::u16string control_set;
  {
    const key select(hive_key + u"\\Select", plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
    control_set = hive_key + u"\\" + control_set_name(select.status() == 0 ? select.get_value(u"Current") : 0);
  }
  {
    key control(control_set + u"\\Control", plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
    if (control.status() == 0 && control.get_value(u"ServicesPipeTimeout") < least_services_pipe_timeout_ms)
      control.set_value(u"ServicesPipeTimeout", least_services_pipe_timeout_ms);
  }
  {
    key services(control_set + u"\\Services", plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
    if (services.status() == 0) {
      if (services.is_exist(former_helper_service_name))
        services.del_sub_key(former_helper_service_name);
      write_service(services, backward);
      ZKTR_PRINT(TR_DEBUG, "Update registry file %s to let vq_p2v auto run successfully.\n", hive.c_str());
    }
  }
  const std::u16string known = control_set + u"\\Control\\Session Manager\\KnownDLLs";
  const key root(plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
  if (!root.is_exist(known)) {
    ZKTR_PRINT(TR_ERROR, "abnormal: %s does not exist\n", wstring_to_utf8(known).c_str());
    return false;
  }
  const key dlls(known, plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
  char buffer[1024];
  uint32_t type = 0, size = sizeof(buffer);
  if (!dlls.get_value(u"DllDirectory", &type, buffer, &size)) {
    ZKTR_PRINT(TR_ERROR, "abnormal: %s:DllDirectory does not exist\n", wstring_to_utf8(known).c_str());
    return false;
  }
  size = sizeof(buffer);
  is_32bit_guest = !dlls.get_value(u"DllDirectory32", &type, buffer, &size);
  return true;
}

}  // namespace hyperv_mng_n
