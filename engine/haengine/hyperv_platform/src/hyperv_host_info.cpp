// What the full-system controller learns of the Hyper-V host before it
// places a replica there: processors, memory, the switches offered as
// adapters, volumes, disks, Windows versions, the Hyper-V services and the
// largest disk it may make.
#include <algorithm>
#include <cstdint>

#include "application_services/p2v_ha_info.h"
#include "hyperv_platform/hyperv_platform_impl.h"
#include "platform/host_facts.h"
#include "storage_utilities/smbios.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/disk_enum.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/file_version.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/reg_key.h"
#include "system_wrappers/service.h"
#include "system_wrappers/system_info.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/volume.h"
#include "system_wrappers/volume_enum.h"
#include "tlog/zktr.h"
#include "utl/config.h"

namespace virtualization::unified_virtual {

namespace {

constexpr uint64_t gib = 1073741824;

std::string info_u8(const std::u16string& s) { return wstring_to_utf8(s); }

// A property that can't be read, or that holds something other than a string, gives an empty text.
std::u16string text_of(const win32::wmi::obj_handle& h, const char16_t* name) {
  win32::wmi::VARIANT v;
  return h.get(name, v) && v.vt == win32::wmi::VT_BSTR ? std::u16string(v.bstrVal) : std::u16string();
}

// Folds ASCII letters only, which is enough for drive letters and the service names compared here.
char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; }

bool same_text_any_case(const std::u16string& a, const std::u16string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char16_t x, char16_t y) { return upper(x) == upper(y); });
}

bool supported_fs(int type) { return type == 2 || type == 3 || type == 4 || type == 9; }

// Systems from Windows Server 2012 on run only the management service; the
// older ones need the disk and network services beside it.
bool has_new_services(int32_t os_code) { return os_code >= 8 && os_code <= 13; }

std::string product_version_of(const std::u16string& path) {
  // Only the default translation's version text is asked for.
  win32::file_version v(path.c_str());
  return info_u8(v.product_version(win32::file_version::default_translation));
}

// The switches of a host object of its own, as adapters named by the switch.
void add_switches(int32_t os_code, std::vector<p2v::adapter_info>& adapters, std::string& default_root) {
  // Opens its own local connection instead of using the platform's host object. The namespace must
  // suit the OS code, since the same code is passed to the switch query.
  hyperv_host host(win32::wmi::connect_local(is_v2_os(os_code) ? hyperv::v2_namespace : hyperv::v1_namespace),
                   os_code);
  hyperv::wmi::virtual_switch q(host, os_code);
  q.execute();
  for (win32::wmi::obj_handle sw = q.next(); !sw.empty(); sw = q.next()) {
    p2v::adapter_info a;
    a.adapter_id = text_of(sw, u"Name");
    a.adapter_name = text_of(sw, u"ElementName");
    adapters.push_back(std::move(a));
  }
  // The caller passes virtualmachine_setting here, so that field receives the host's default data
  // root.
  default_root = info_u8(host.get_default_external_data_root());
}

void add_volumes(p2v::host_ha_info_s& info, const std::u16string& storage) {
  ZKTR_ENTRY("add_volumes");
  using win32::file_system::volume;
  for (volume& v : win32::file_system::enum_volumes()) {
    // Opening and querying come first, because the two checks below judge the volume by their
    // outcome.
    v.open_volume();
    v.query_information();
    const std::string shown = info_u8(v.name());
    if (!v.information_available()) {
      ZKTR_PRINT(TR_DEBUG, "volume [%s] is unformatted, skip it.\n", shown.c_str());
      // A skipped volume doesn't fail the survey; it is just absent from the list.
      continue;
    }
    if (!v.handle().valid()) {
      ZKTR_PRINT(TR_DEBUG, "volume [%s] is inaccessible, skip it.\n", shown.c_str());
      continue;
    }
    p2v::volume_info e;
    e.name = v.name();
    // A volume without a drive path is still listed, with an empty letter, and so can't match the
    // storage below.
    e.drive_letter = v.find_drive_path() ? v.drive_path() : std::u16string();
    e.label = v.label();
    v.get_volume_size();
    // Free space is capped at the capacity so that the unsigned subtraction for used_size can't
    // wrap. With a capacity of 100 and 120 reported free, free becomes 100 and used 0.
    const uint64_t free = std::min(v.capacity(), v.total_free_size());
    e.total_size = v.capacity();
    e.used_size = v.capacity() - free;
    e.cluster_size = v.cluster_size();
    e.fs_type = v.file_system_type();
    e.is_boot = v.is_boot_volume();
    e.is_system = v.is_system_volume();
    e.is_pagefile = v.has_paging_file();
    const int layout = v.layout_kind();
    // Layout kinds 0 and 1 are the plain ones; every other value is reported as a logical volume.
    e.is_lvm = layout != 0 && layout != 1;
    e.is_fs_supported = supported_fs(e.fs_type);
    e.disk_indexes = v.disk_numbers();
    e.device_name = v.nt_device_name();
    e.mount_paths = v.mount_points();
    e.guid = v.volume_guid_from_name();
    e.fs_name = v.file_system_name();
    ZKTR_PRINT(TR_DEBUG, "Volume[%s], Drive[%s], TotalSize[%llu(Byte)], FreeSize[%llu(Byte)].\n", shown.c_str(),
               info_u8(e.drive_letter).c_str(), (unsigned long long)e.total_size, (unsigned long long)free);
    // The last volume of the storage's letter wins.
    if (!e.drive_letter.empty() && !storage.empty() && upper(e.drive_letter[0]) == upper(storage[0]))
      info.free_storage_size = int64_t(free);
    info.volumes.push_back(std::move(e));
  }
}

// Checks that each service this Windows needs is installed and running, and names those that
// aren't. is_service_good is only ever cleared here, so its starting value comes with info.
void check_services(int32_t os_code, p2v::host_ha_info_s& info) {
  static constexpr const char16_t* older[] = {u"vhdsvc", u"nvspwmi", u"vmms"};
  static constexpr const char16_t* newer[] = {u"vmms"};
  const std::vector<win32::service::service_record_s> listed = win32::service::manager().enum_services();
  const bool fresh = has_new_services(os_code);
  const char16_t* const* first = fresh ? newer : older;
  const size_t n = fresh ? std::size(newer) : std::size(older);
  for (size_t i = 0; i < n; ++i) {
    const std::u16string name = first[i];
    const auto it = std::find_if(listed.begin(), listed.end(), [&](const win32::service::service_record_s& r) {
      // Windows treats service names without regard to case, so the listed spelling may differ
      // from the one above.
      return same_text_any_case(r.name, name);
    });
    // A service that isn't installed is reported just like one that is stopped.
    if (it == listed.end() || it->state != win32::service::service_running) {
      info.is_service_good = false;
      info.error_services.push_back(info_u8(name));
    }
  }
}

// GiB: the host's own bound, or the configured one when it is larger and
// its bytes fit.
int64_t max_disk_bytes(int32_t os_code) {
  ZKTR_ENTRY("max_disk_bytes");
  // The built-in bounds are 65536 GiB for the newer systems and 2040 GiB for the others.
  uint64_t gibs = has_new_services(os_code) ? 65536 : 2040;
  const uint64_t configured = cfg_get_uint64("HyperVMaxVHDDiskSize", 0);
  // The division tests the range before the multiplication below could overflow: the largest
  // accepted value is 8589934591 GiB. A setting can only raise the bound. With 4096 configured, an
  // older host goes from 2040 to 4096 GiB, or 4398046511104 bytes, while a newer one stays at
  // 65536.
  if (configured > uint64_t(INT64_MAX) / gib)
    ZKTR_PRINT(TR_WARNING, "HyperVMaxVHDDiskSize %llu GiB is out of range; ignored.\n", (unsigned long long)configured);
  else if (configured > gibs)
    gibs = configured;
  return int64_t(gibs * gib);
}

}  // namespace

std::string hyperv_platform_impl_c::get_version() { return info_u8(win32::hyperv_version()); }

// Fills info from the local machine. Most facts that can't be read become zero or empty and the
// survey goes on; a physical disk that can't be opened ends it with false, and info then holds
// only what was gathered up to there.
bool hyperv_platform_impl_c::host_ha_info(p2v::host_ha_info_s& info, const ::p2v_platform_info_s& settings) {
  ZKTR_ENTRY("hyperv_platform_impl_c::host_ha_info");
  set_platform_info(settings);
  // The lists are appended to below, so a reused info must start empty or it would show entries
  // twice.
  info.adapters.clear();
  info.volumes.clear();
  info.disks.clear();
  info.error_services.clear();
  info.platform = platform_hyperv;
  info.platform_version = get_version();
  info.cpu_number = int32_t(win32::logical_processor_count());
  info.is_uefi_supported = is_uefi_supported(u"");
  smbios tables;
  // Total memory comes from the SMBIOS tables; 0 means they could not be read.
  info.total_memory_size = tables.init_smbios_data() ? int64_t(tables.get_mem_size()) : 0;
  plat::memory_status_s memory;
  // Available memory is turned from bytes into MiB: 8589934592 >> 20 is 8192.
  info.memory_size = plat::global_memory_status(&memory) ? int64_t(memory.avail_phys >> 20) : 0;

  ZKTR_PRINT(TR_DEBUG, "Get virtual network adapters for replica.\n");
  add_switches(_os_code, info.adapters, info.virtualmachine_setting);
  ZKTR_PRINT(TR_DEBUG, "Get default foler.\n");
  std::u16string program_data;
  // The folder must end in a backslash, as the fallback does, because the rest of the path is
  // joined to it without one.
  if (!_env_folder(u"ProgramData", program_data)) program_data = u"C:\\ProgramData\\";
  info.vm_default_folder = info_u8(program_data + u"Microsoft\\Windows\\Hyper-V\\");

  ZKTR_PRINT(TR_DEBUG, "Get all volumes for hyperv.\n");
  std::u16string storage;
  {
    // The storage path is copied under the latch, so the latch isn't held during the slow walk
    // over the volumes.
    std::lock_guard<std::mutex> hold(_storage_latch);
    storage = _settings_storage;
  }
  add_volumes(info, storage);

  ZKTR_PRINT(TR_DEBUG, "Get other windows options.\n");
  const std::u16string windows = win32::get_windows_directory();
  // "system32" follows directly, so the Windows directory has to come with its trailing backslash.
  info.os_version = product_version_of(windows + u"system32\\ntdll.dll");
  info.smss_version = product_version_of(windows + u"system32\\smss.exe");
  // The Wow6432Node key holds the 32-bit registry view, which exists on 64-bit Windows, so its
  // presence serves as the test.
  info.is_64bit_os =
      win32::registry::key(plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS).is_exist(u"Software\\Wow6432Node");
  const win32::hal_type_t hal = win32::get_hal_type(windows);
  info.hal = int32_t(hal);
  info.hal_desc = info_u8(win32::hal_type_name(hal));

  ZKTR_PRINT(TR_DEBUG, "Get local disk options.\n");
  for (const int64_t number : win32::get_physical_disk_numbers()) {
    win32::disk d(number, 0);
    if (d.open_failed()) {
      ZKTR_PRINT(TR_ERROR, "Cannot open disk %lld.\n", (long long)number);
      // Stops before the service check and the disk limit, so those fields are not filled on this
      // path.
      return false;
    }
    p2v::disk_info e;
    e.index = uint64_t(number);
    // A disk whose geometry can't be read stays in the list with size 0.
    e.size = d.get_geometry() ? d.size() : 0;
    e.signature = info_u8(d.get_disk_signature());
    info.disks.push_back(std::move(e));
  }
  check_services(_os_code, info);
  info.max_file_size = max_disk_bytes(_os_code);
  return true;
}

}  // namespace virtualization::unified_virtual
