// The restored system made ready to start once its data is back: its boot
// store, services and firmware entries, the drivers its new devices lack
// (through the device-and-driver library, loaded for each run) and a copy
// of the restore's logs inside it.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "devinject/inject_rpc.h"
#include "fixup_text.h"
#include "full_system_ops/p2v_bmr_restore_controller.h"
#include "platform/dynlib.h"
#include "platform/fs.h"
#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/hive_loader.h"
#include "system_wrappers/privilege.h"
#include "system_wrappers/reg_key.h"
#include "tlog/zktr.h"
#include "utl/exec.h"
#include "utl/message.h"
#include "utl/sys_info.h"

using fixup::u8;
using fixup::with_separator;
using win32::registry::key;

namespace {

constexpr uint32_t missing_system32 = 241;
constexpr uint32_t drivers_needed = 254;
constexpr int ec2_platform = 4;
constexpr size_t max_path_units = 260;

key boot_hklm_key(const std::u16string& path, uint32_t access = plat::KEY_ALL_ACCESS) {
  return key(path, plat::HKEY_LOCAL_MACHINE, access);
}

std::u16string boot_control_set(uint32_t n) {
  char name[24];
  std::snprintf(name, sizeof(name), "ControlSet%03u", n);
  return plat::utf8_to_utf16(name);
}

// "bcdedit" run by argv; the exit code, -1 when it did not start or finish
// within the bound (then it is stopped).
int run_bcdedit(const std::vector<std::string>& args, int wait_s, bool* started) {
  const std::string program = plat::system_directory() + "\\bcdedit.exe";
  exec_c run(program.c_str());
  exec_c::quoted_args_c argv(program.c_str());
  for (const std::string& a : args) argv.add_argument(a.c_str(), false);
  uint32_t code = uint32_t(-1);
  *started = run.execute_script(&argv, false, false, false, false);
  if (!*started) return -1;
  if (!run.wait(wait_s, &code, nullptr)) {
    run.terminate_now();
    return -1;
  }
  return int(code);
}

// One run's hold on the device-and-driver library: unloaded on every road.
struct library_hold_s {
  void* handle = nullptr;
  ~library_hold_s() {
    if (handle) plat::free_library(handle);
  }
};

std::u16string cut(const std::u16string& s) { return s.substr(0, max_path_units - 1); }

std::string text_of(const char16_t* units, size_t cap) {
  size_t n = 0;
  while (n < cap && units[n]) ++n;
  return plat::utf16_to_utf8(std::u16string(units, n));
}

bool is_log_name(const std::string& name, bool folder) {
  std::string low;
  for (char c : name) low += char(std::tolower(static_cast<unsigned char>(c)));
  if (folder) return low == "log" || low == "logs";
  return low.size() > 4 && low.compare(low.size() - 4, 4, ".log") == 0;
}

// Log files and log folders of from into to; nothing reached through a
// link, nothing else of the program's folder (its configuration,
// certificates and secrets stay out of the restored system).
bool copy_logs(const std::filesystem::path& from, const std::filesystem::path& to, bool everything) {
  namespace fs = std::filesystem;
  std::error_code ec;
  bool ok = true;
  for (const fs::directory_entry& e : fs::directory_iterator(from, ec)) {
    const fs::file_status st = e.symlink_status(ec);
    const std::string name = e.path().filename().string();
    if (fs::is_directory(st)) {
      const bool log_folder = everything || is_log_name(name, true);
      if (!log_folder) continue;
      fs::create_directories(to / name, ec);
      ok = copy_logs(e.path(), to / name, true) && ok;
    } else if (fs::is_regular_file(st) && (everything || is_log_name(name, false))) {
      fs::create_directories(to, ec);
      ok = fs::copy_file(e.path(), to / name, fs::copy_options::overwrite_existing, ec) && ok;
    }
  }
  return ok && !ec;
}

}  // namespace

std::u16string p2v_bmr_restore_controller::_restored_windows_dir(const std::u16string& given) const {
  return with_separator(given.empty() ? _get_windows_dir_path() : given);
}

bool p2v_bmr_restore_controller::_offline_system_edit(const std::u16string& windows_dir, bool pvscsi) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_offline_system_edit");
  namespace pv = win32::privilege;
  pv::scoped_privilege restore(pv::restore), ownership(pv::take_ownership), backup(pv::backup);
  const std::u16string hive_file = _restored_windows_dir(windows_dir) + u"system32\\config\\system";
  if (!win32::file_system::is_file(hive_file)) {
    ZKTR_PRINT(TR_ERROR, "Can't find file %s.\n", u8(hive_file).c_str());
    return false;
  }
  const std::u16string hive_key = guid_to_wstring(new_guid());
  win32::hive_loader hive(hive_key, hive_file);
  if (hive.status() != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to load hive %s, error %d.\n", u8(hive_file).c_str(), hive.status());
    return false;
  }
  uint32_t current = 0;
  {
    const key select = boot_hklm_key(hive_key + u"\\Select");
    if (select.status() == 0) current = select.get_value(u"Current");
  }
  const std::u16string control_set = boot_control_set(current);
  if (!pvscsi) {
    ZKTR_PRINT(TR_DEBUG, "Enable Full System Helper service.\n");
    if (!_set_fullsystem_helper_start_state(hive_key, control_set)) {
      ZKTR_PRINT(TR_ERROR, "enable engine filter failed!\n");
      return false;
    }
    return true;
  }
  const key services = boot_hklm_key(hive_key + u"\\" + control_set + u"\\Services");
  if (services.status() == 0 && services.is_exist(u"rhelscsi")) {
    key rhelscsi = services.open_sub_key(u"rhelscsi", plat::KEY_ALL_ACCESS);
    if (rhelscsi.status() == 0 && rhelscsi.set_value(u"EnumerateDevices", uint32_t{0}))
      ZKTR_PRINT(TR_DEBUG, "Disable PV SCSI driver before OS boot up for EC2 BMR.\n");
    else
      ZKTR_PRINT(TR_ERROR, "Fail to disable PV SCSI driver before OS boot up for EC2 BMR.\n");
  }
  return true;
}

bool p2v_bmr_restore_controller::enable_vq_p2v_service(const std::u16string& windows_dir) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::enable_vq_p2v_service");
  return _offline_system_edit(windows_dir, false);
}

bool p2v_bmr_restore_controller::_disable_pvscsi_disk_driver(const std::u16string& windows_dir) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_disable_pvscsi_disk_driver");
  return _offline_system_edit(windows_dir, true);
}

int32_t p2v_bmr_restore_controller::_this_machine_platform() {
  if (sys_info_n::is_vm()) return 2;
  if (sys_info_n::is_hyperv()) return 0;
  if (sys_info_n::is_xen()) return 3;
  return 5;
}

bool p2v_bmr_restore_controller::make_machine_bootable(const std::u16string& windows_dir) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::make_machine_bootable");
  ZKTR_PRINT(TR_DEBUG, "Make the destination machine to be bootable.\n");
  if (!_remove_config_folder(windows_dir)) {
    ZKTR_PRINT(TR_ERROR, "remove config folder failed!\n");
    return false;
  }
  if (!_remove_useless_file())
    ZKTR_PRINT(TR_ERROR, "remove useless file failed, this may impact the IP setting after machine start up.\n");
  if (!_disable_services_except_platform(_this_machine_platform(), windows_dir)) {
    ZKTR_PRINT(TR_ERROR, "disable vm services failed!\n");
    return false;
  }
  if (!_update_boot(windows_dir)) {
    ZKTR_PRINT(TR_ERROR, "Update boot information failure\n");
    notify(message_c("ER06050"));
    return false;
  }
  if (!enable_vq_p2v_service(windows_dir)) ZKTR_PRINT(TR_ERROR, "Fail to enable vq_p2v service.\n");
  if (_settings.platform_type == ec2_platform) _disable_pvscsi_disk_driver(windows_dir);
  if (!_clean_uefi_nvram({})) {
    ZKTR_PRINT(TR_ERROR, "Failed to clean and re-initialize the NVRAM by using current BCD file\n");
    notify(message_c("ER06051"));
  }
  ZKTR_PRINT(TR_DEBUG, "Successfully make the destination machine to be bootable.\n");
  return true;
}

bool p2v_bmr_restore_controller::_update_boot(const std::u16string& windows_dir) {
  return update_boot_information(windows_dir, false);
}

bool p2v_bmr_restore_controller::_is_hyperv_vm() {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_is_hyperv_vm");
  const key info = boot_hklm_key(u"System\\CurrentControlSet\\Control\\SystemInformation", plat::KEY_READ);
  auto text = [&](const char16_t* name, std::u16string& out) {
    std::vector<uint8_t> bytes;
    if (info.status() != 0 || info.query_binary_value(name, bytes) != plat::REG_SZ) {
      ZKTR_PRINT(TR_ERROR, "Unable to get key value %s.\n", u8(name).c_str());
      return false;
    }
    out = win32::registry::value_text(bytes);
    return true;
  };
  std::u16string maker, product;
  if (!text(u"SystemManufacturer", maker) || !text(u"SystemProductName", product)) return false;
  auto same = [](const std::u16string& a, const char* b) {
    const std::string x = u8(a);
    return x.size() == std::strlen(b) && strncasecmp(x.c_str(), b, x.size()) == 0;
  };
  return same(maker, "Microsoft Corporation") && same(product, "Virtual Machine");
}

void p2v_bmr_restore_controller::_active_hyperv_bcd(bool& succeeded) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_active_hyperv_bcd");
  succeeded = false;
  const char* shown = "bcdedit /enum all";
  ZKTR_PRINT(TR_DEBUG, "Start to activate the bcd with command line %s.\n", shown);
  ZKTR_PRINT(TR_DEBUG, "Start to execute the cmd %s.\n", shown);
  bool started = false;
  const int code = run_bcdedit({"/enum", "all"}, 30, &started);
  if (!started) return;
  if (code != 0) ZKTR_PRINT(TR_ERROR, "Failed to execute the cmd %s, error : %d\n", shown, code);
  succeeded = code == 0;
}

bool p2v_bmr_restore_controller::_clean_uefi_nvram(const std::u16string& path) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_clean_uefi_nvram");
  const p2v::vsystem_info& sys = _disks_info._vsys_info;
  if (sys.os_boot_type != 1) {
    ZKTR_PRINT(TR_DEBUG, "Not UEFI system.\n");
    return true;
  }
  if (sys.os <= 3) return true;
  std::u16string root = path;
  if (root.empty()) {
    // The EFI system partition is the protected system volume of a UEFI record.
    for (const p2v::vdisk_info& d : sys.disks)
      for (const p2v::vvolume_info& v : d.volume_info)
        if (root.empty() && v.is_protected && v.is_system) root = v.new_name;
    if (root.empty()) {
      ZKTR_PRINT(TR_ERROR, "Unable to find UEFI system partition found on disk %d.\n", int(_system_disk_index()));
      return false;
    }
  }
  bool clean = true;
  if (_is_hyperv_vm()) _active_hyperv_bcd(clean);
  const std::string bcd = u8(with_separator(root) + u"EFI\\Microsoft\\Boot\\BCD");
  const std::string shown = "bcdedit /import \"" + bcd + "\"" + (clean ? " /clean" : "");
  ZKTR_PRINT(TR_DEBUG, "Clean the UEFI NVRAM by using the BCD file %s with command line %s.\n", bcd.c_str(),
             shown.c_str());
  std::vector<std::string> args = {"/import", bcd};
  if (clean) args.push_back("/clean");
  bool started = false;
  const int code = run_bcdedit(args, 20, &started);
  if (code == 0) return true;
  ZKTR_PRINT(TR_ERROR, "Clean the UEFI NVRAM execute command failure. cmd %s, error : %d\n", shown.c_str(), code);
  return false;
}

std::string p2v_bmr_restore_controller::_devinject_path() const {
  // Beside the program, never through the current directory.
  return _program_folder() + "/libdevinject.so";
}

int32_t p2v_bmr_restore_controller::_system_disk_index() const { return _get_sys_disk_index(); }

std::string p2v_bmr_restore_controller::_program_folder() const { return plat::program_file_dir(); }

bool p2v_bmr_restore_controller::inject_drivers(const std::vector<std::u16string>& folders,
                                                const std::u16string& windows_dir) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::inject_drivers");
  notify(message_c("IR03201"));
  const bool ok = _driver_injection(folders, windows_dir);
  if (ok || _error_code == drivers_needed) {
    const int32_t index = _system_disk_index();
    if (index >= 0) notify(message_c("SR04501") << static_cast<unsigned int>(index));
  } else {
    notify(message_c("WR03003") << static_cast<unsigned long>(_error_code));
  }
  return ok;
}

bool p2v_bmr_restore_controller::_driver_injection(const std::vector<std::u16string>& folders,
                                                   const std::u16string& windows_dir) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_driver_injection");
  using namespace devinject;
  ZKTR_PRINT(TR_DEBUG, "P2V BMR Restore controller is trying driver injection.\n");
  const std::u16string system_dir = _restored_windows_dir(windows_dir) + u"system32";
  ZKTR_PRINT(TR_DEBUG, "The system directory is %s.\n", u8(system_dir).c_str());
  if (!win32::file_system::is_directory(system_dir)) {
    ZKTR_PRINT(TR_ERROR, "Can't find system32 folder %s.\n", u8(system_dir).c_str());
    _error_code = missing_system32;
    return false;
  }
  const std::u16string software = system_dir + u"\\config\\software";
  if (win32::file_system::is_file(software)) {
    const std::u16string hive_key = guid_to_wstring(new_guid());
    win32::hive_loader hive(hive_key, software);
    if (hive.status() == 1009) ZKTR_PRINT(TR_ERROR, "Failed to fix file %s.\n", u8(software).c_str());
  }
  ZKTR_PRINT(TR_DEBUG, "Loading Q5Q BMR module...\n");
  library_hold_s library;
  library.handle = plat::load_library_file(_devinject_path(), true);
  if (!library.handle) {
    _error_code = plat::last_error();
    ZKTR_PRINT(TR_ERROR, "Failed to load devinject.dll library. Error Code %d.\n", int(_error_code));
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Get SetSystemDiskInfo Handle.\n");
  using set_disk_f = DWORD(int*);
  using create_f = DWORD(IDRInjectDriverRpc**);
  auto* set_disk = reinterpret_cast<set_disk_f*>(plat::get_proc_address(library.handle, "SetSystemDiskInfo"));
  if (!set_disk) {
    _error_code = plat::last_error();
    ZKTR_PRINT(TR_ERROR, "Failed to create driver injection interface SetSystemDiskInfo. Error Code %d.\n",
               int(_error_code));
    return false;
  }
  int index = _system_disk_index();
  if (index < 0) {
    ZKTR_PRINT(TR_WARNING, "Failed to get system disk index %d.\n", index);
  } else {
    ZKTR_PRINT(TR_DEBUG, "Set system disk index %d.\n", index);
    const DWORD r = set_disk(&index);
    if (r != 0)
      ZKTR_PRINT(TR_WARNING, "Failed to set system disk information. Disk index %d. Error Code %d.\n", index, int(r));
    else
      ZKTR_PRINT(TR_DEBUG, "Set system disk index successfully.\n");
  }
  ZKTR_PRINT(TR_DEBUG, "Get CreateIDRInjectDriverRpc Handle.\n");
  auto* create = reinterpret_cast<create_f*>(plat::get_proc_address(library.handle, "CreateIDRInjectDriverRpc"));
  if (!create) {
    _error_code = plat::last_error();
    ZKTR_PRINT(TR_ERROR, "Failed to create driver injection interface creator. Error Code %d.\n", int(_error_code));
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Get Driver Injection Handle.\n");
  IDRInjectDriverRpc* object = nullptr;
  if (const DWORD r = create(&object); r != 0 || !object) {
    ZKTR_PRINT(TR_ERROR, "Failed to create object of driver injection interface by creator. Error Code %d.\n", int(r));
    _error_code = r ? r : 1;
    return false;
  }
  struct release_s {
    IDRInjectDriverRpc* o;
    ~release_s() { o->Release(); }
  } release{object};
  ZKTR_PRINT(TR_DEBUG, "Initializing Q5Q BMR module...\n");
  if (const DWORD r = object->Init(cut(system_dir).c_str()); r != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to init the injection object. Error Code %d.\n", int(r));
    _error_code = r;
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Add additional driver path.\n");
  for (const std::u16string& f : folders) {
    ZKTR_PRINT(TR_DEBUG, "Add driver path %s.\n", u8(f).c_str());
    object->AddDriverDir(cut(f).c_str());
  }
  ZKTR_PRINT(TR_DEBUG, "Getting devices information.\n");
  _RPC_DEVICE_NODE* devices = nullptr;
  if (const DWORD r = object->GetDevices(&devices); r != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to get information of devices. Error Code %d.\n", int(r));
    object->UninitInjectDriver();
    _error_code = r;
    return false;
  }
  if (!devices) {
    object->UninitInjectDriver();
    ZKTR_PRINT(TR_DEBUG, "No device need to be injected.\n");
  } else {
    ZKTR_PRINT(TR_DEBUG, "Checking whether there are drivers for devices.\n");
    if (object->CheckNeedInputDriver(devices, 1)) {
      for (_RPC_DEVICE_NODE* n = devices; n; n = n->Next) {
        if (n->Device.Drivers.Next) continue;
        const std::string id = text_of(n->Device.HardwareIds.Next ? n->Device.HardwareIds.Next->Id : n->Device.InstanceId,
                                       n->Device.HardwareIds.Next ? 200 : 2048);
        const std::string company = text_of(n->Device.Manufacture, 260);
        const std::string desc = text_of(n->Device.Desc, 2048);
        notify(message_c("WR03004") << id.c_str() << company.c_str() << desc.c_str());
        ZKTR_PRINT(TR_WARNING, "Not found driver for device ID :%s, Company :%s, Desc :%s.\n", id.c_str(),
                   company.c_str(), desc.c_str());
      }
      notify(message_c("WR03005"));
      ZKTR_PRINT(TR_WARNING, "Please go to destination machine and input drivers.\n");
      _error_code = drivers_needed;
      object->FreeDevices(devices);
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Perform driver injections.\n");
    if (const DWORD r = object->InjectDriver(devices); r != 0) {
      ZKTR_PRINT(TR_ERROR, "Failed to inject driver via injection interface object. Error Code %d.\n", int(r));
      _error_code = r;
      object->FreeDevices(devices);
      object->UninitInjectDriver();
      return false;
    }
    object->FreeDevices(devices);
  }
  ZKTR_PRINT(TR_DEBUG, "Release the Q5Q BMR module.\n");
  ZKTR_PRINT(TR_DEBUG, "P2V BMR Restore controller perform driver injection completely.\n");
  return true;
}

bool p2v_bmr_restore_controller::reverse_replication_switchover_prepare(
    const std::vector<vm_network_mapping_s>& mappings) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::reverse_replication_switchover_prepare");
  if (!_save_network_mapping_to_file(mappings, 5)) {
    ZKTR_PRINT(TR_ERROR, "save network mapping file failed!\n");
    return false;
  }
  if (!enable_vq_p2v_service({})) {
    ZKTR_PRINT(TR_ERROR, "Fail to enable vq_p2v service. \n");
    return false;
  }
  return true;
}

bool p2v_bmr_restore_controller::backup_logs(const std::u16string& target) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::backup_logs");
  ZKTR_PRINT(TR_DEBUG, "P2V BMR Restore save the logs.\n");
  std::u16string folder = target;
  if (folder.empty()) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    folder = _restored_windows_dir({}) + u"temp\\tdx_logs_" + plat::utf8_to_utf16(stamp) + u"\\";
  }
  folder = with_separator(folder);
  ZKTR_PRINT(TR_DEBUG, "The logs directory is %s.\n", u8(folder).c_str());
  std::string host;
  std::error_code ec;
  if (!plat::map_engine_path(u8(folder), &host) || (std::filesystem::create_directories(host, ec), ec) ||
      !std::filesystem::is_directory(host)) {
    ZKTR_PRINT(TR_ERROR, "Failed to create folder %s.\n", u8(folder).c_str());
    return false;
  }
  const std::filesystem::path program = _program_folder();
  bool ok = true;
  ZKTR_PRINT(TR_DEBUG, "Copy BMR logs directory from %s.\n", (program.string() + "/../Log/").c_str());
  const std::filesystem::path bmr = std::filesystem::path(host) / "bmr";
  if (std::filesystem::create_directories(bmr, ec), ec) ZKTR_PRINT(TR_ERROR, "Failed to create folder %s.\n", bmr.c_str());
  if (!copy_logs(program.parent_path() / "Log", bmr, true)) {
    ZKTR_PRINT(TR_ERROR, "Copy BMR logs directory failure.\n");
    ok = false;
  }
  ZKTR_PRINT(TR_DEBUG, "Copy TDX logs directory from %s.\n", (program.string() + "/").c_str());
  const std::filesystem::path tdx = std::filesystem::path(host) / "tdx";
  if (std::filesystem::create_directories(tdx, ec), ec) ZKTR_PRINT(TR_ERROR, "Failed to create folder %s.\n", tdx.c_str());
  if (!copy_logs(program, tdx, false)) {
    ZKTR_PRINT(TR_ERROR, "Copy TDX logs directory failure.\n");
    ok = false;
  }
  return ok;
}
