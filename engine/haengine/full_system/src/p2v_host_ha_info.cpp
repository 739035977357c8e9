// The host HA information: what this machine is (the master asks for its
// own facts) or what the scenario's virtual platform can take (the replica
// asks through the platform). Fields neither form fills keep a new record's
// values, so the management side tells "unknown" from "none".
#include <cinttypes>

#include "application_services/p2v_ha_info.h"
#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "storage_utilities/smbios.h"
#include "system_wrappers/network_adapter.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/reg_key.h"
#include "system_wrappers/system_info.h"
#include "tlog/zktr.h"
#include "utl/sys_info.h"

namespace {

const char* ha_flag_text(bool b) { return b ? "True" : "False"; }

std::vector<std::u16string> texts(const std::vector<_bstr_t>& list) {
  std::vector<std::u16string> out;
  for (const _bstr_t& b : list) out.push_back(b.str());
  return out;
}

p2v::adapter_info adapter_of(const win32::network_adapter_info& a) {
  p2v::adapter_info r;
  r.use_dhcp = a.dhcp_enabled;
  r.adapter_id = a.device_id.str();
  r.adapter_name = a.name.str();
  r.mac_address = a.mac_address.str();
  r.gateways = texts(a.gateways);
  r.ip_addresses = texts(a.ip_addresses);
  r.subnet_masks = texts(a.subnet_masks);
  r.dns_servers = texts(a.dns_servers);
  r.wins_primary = a.wins_primary.str();
  r.wins_secondary = a.wins_secondary.str();
  return r;
}

}  // namespace

int32_t p2v_controller::switchover_vm_state(bool registered, bool running, int32_t reason) {
  if (!registered) return 1;
  if (running) return reason == purpose_switchover || reason == purpose_assured_recovery ? 3 : 0;
  return reason == purpose_switchover ? 2 : 0;
}

void p2v_controller::_windows_facts(p2v::host_ha_info_s& info) {
  const std::u16string windows = win32::get_windows_directory();
  info.is_uefi_boot = sys_info_c::is_uefi_boot();
  info.os_version = p2v::narrow(_product_version(windows + u"system32\\ntdll.dll"));
  info.smss_version = p2v::narrow(_product_version(windows + u"system32\\smss.exe"));
  info.sys_os_version = int32_t(win32::get_os_version());
  info.is_64bit_os = !win32::is_x86_os();
  const win32::hal_type_t hal = win32::get_hal_type(windows);
  info.hal = int32_t(hal);
  info.hal_desc = p2v::narrow(win32::hal_type_name(hal));
}

bool p2v_controller::uni_host_ha_info(bool local, p2v::host_ha_info_s& out) {
  ZKTR_ENTRY("p2v_controller::uni_host_ha_info");
  if (local || _settings.platform_type == virtualization::platform_none) return _local_host_ha_info(local, out);

  p2v::host_ha_info_s info;
  info.platform = _settings.platform_type;
  if (!_disks_info._vm_record.vhd_files.empty()) info.is_first_run = false;
  info.x64os_support_available = win32::cpu_supports_x64();
  info.is_dedup_supported = win32::is_deduplication_installed();
  const bool answered = _platform.host_ha_info(info, _settings);
  if (answered) {
    uint32_t allowed = 0;
    info.is_appliance_in_server = get_max_disk_num(allowed);
    if (info.is_appliance_in_server) info.free_disks_num = allowed;
    int32_t reason = 0;
    const bool registered = is_vm_registered(true) && is_vm_registered(reason);
    info.switchover_vm_state = switchover_vm_state(registered, registered && is_vm_running(), reason);
    if (!info.prefer_name_vm_identity.empty())
      info.prefer_name_vm_exist = !_is_switchover_vm_identity(plat::utf8_to_utf16(info.prefer_name_vm_identity));
    ZKTR_PRINT(TR_DEBUG,
               "FirstRun=%s, CPUNum=%u, SupportX64=%s, SupportUEFI=%s, TotalMem=%" PRId64 "(MB), FreeMem=%" PRId64
               "(MB), FreeDiskNum=%u, FreeStorageSpace=%" PRId64 "(Byte), ExistedSize=%" PRId64
               "(Byte), MaxFileSize=%" PRId64 "(Byte).\n",
               ha_flag_text(info.is_first_run), unsigned(info.cpu_number), ha_flag_text(info.x64os_support_available),
               ha_flag_text(info.is_uefi_supported), info.total_memory_size, info.memory_size, info.free_disks_num,
               info.free_storage_size, info.existed_size, info.max_file_size);
  } else {
    _error_detail = _platform.get_last_error();
  }
  _windows_facts(info);
  info.is_vm_os_uefi_boot = _disks_info._vsys_info.os_boot_type == 1;
  info.is_remote_desktop_enabled = true;
  ZKTR_PRINT(TR_DEBUG, "OSVersion=%d, 64bitOS=%s, BootFromUEFI=%s, WindowsDir=%s.\n", info.sys_os_version,
             ha_flag_text(info.is_64bit_os), ha_flag_text(info.is_uefi_boot), p2v::narrow(win32::get_windows_directory()).c_str());
  out = std::move(info);
  return answered;
}

bool p2v_controller::_local_host_ha_info(bool local, p2v::host_ha_info_s& out) {
  ZKTR_ENTRY("p2v_controller::_local_host_ha_info");
  p2v::host_ha_info_s info;
  info.cpu_number = int32_t(win32::processor_core_count());
  info.total_memory_size = info.memory_size = int64_t(smbios().get_mem_size());
  info.platform = local && win32::is_hyperv_role_installed() ? int32_t(virtualization::platform_hyperv)
                                                              : _settings.platform_type;
  ZKTR_PRINT(TR_DEBUG, "Get physical network adapters for master.\n");
  for (const win32::network_adapter_info& a : win32::physical_network_adapters()) info.adapters.push_back(adapter_of(a));
  info.is_dedup_supported = win32::is_deduplication_installed();
  std::vector<std::u16string> dedup_volumes;
  win32::get_all_deduplication_volume(dedup_volumes);
  mount_system_volume();
  ZKTR_PRINT(TR_DEBUG, "Get all volumes.\n");
  uint32_t non_simple = 0;
  host_fixed_volume_info(info.volumes, non_simple);
  for (p2v::volume_info& v : info.volumes) v.has_dedup_metadata = win32::is_volume_enable_dedup(dedup_volumes, v.name);
  ZKTR_PRINT(TR_DEBUG, "Get other windows options.\n");
  _windows_facts(info);
  info.x64os_support_available = win32::cpu_supports_x64();
  ZKTR_PRINT(TR_DEBUG, "Get local disk options.\n");
  p2v::vsystem_info system;
  if (!get_host_system_info(system)) return false;
  info.free_disks_num = uint32_t(system.disks.size());
  for (const p2v::vdisk_info& d : system.disks) {
    p2v::disk_info entry;
    entry.index = uint64_t(d.disk_no);
    entry.size = uint64_t(d.disk_size);
    entry.signature = p2v::narrow(d.signature);
    info.disks.push_back(std::move(entry));
  }
  if (local) {
    // Remote desktop counts as on unless the host says it is denied.
    const win32::registry::key ts(u"SYSTEM\\CurrentControlSet\\Control\\Terminal Server", plat::HKEY_LOCAL_MACHINE,
                                  plat::KEY_READ);
    info.is_remote_desktop_enabled = ts.status() != 0 || ts.get_value(u"fDenyTSConnections") == 0;
    info.is_dotnet35_or_above_installed = _is_dotnet35_or_above_installed();
    info.is_kb3071740_installed = _is_windows_update_installed();
  }
  out = std::move(info);
  ZKTR_PRINT(TR_DEBUG, "CPUNum=%u, TotalMem=%" PRId64 "(MB), DiskNum=%u, OSVersion=%d, 64bitOS=%s, BootFromUEFI=%s.\n",
             unsigned(out.cpu_number), out.total_memory_size, out.free_disks_num, out.sys_os_version,
             ha_flag_text(out.is_64bit_os), ha_flag_text(out.is_uefi_boot));
  return true;
}
