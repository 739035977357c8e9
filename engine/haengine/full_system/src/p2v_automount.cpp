// Two small services of the full-system records: the replica's network
// mapping file, and the switch that keeps the host from mounting the volumes
// of virtual disks attached to it.
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "authentication/object_security.h"
#include "full_system/p2v_common_def.h"
#include "ha_core/vm_network_mapping.h"
#include "p2v_text.h"
#include "platform/atomic_file.h"
#include "platform/host_facts.h"
#include "platform/volumes.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/system_info.h"
#include "tlog/zktr.h"
#include "utl/exec.h"
#include "utl/file_manipulation.h"

namespace p2v {

namespace {

constexpr int diskpart_wait_s = 20;

std::mutex& automount_lock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::u16string> wide(const std::vector<std::string>& list) {
  std::vector<std::u16string> out;
  for (const std::string& s : list) out.push_back(plat::utf8_to_utf16(s));
  return out;
}

bool exists(const std::string& host) {
  struct stat st {};
  return ::lstat(host.c_str(), &st) == 0;
}

}  // namespace

bool save_network_mapping_to_file(const std::u16string& path, const std::vector<vm_network_mapping_s>& mappings,
                                  int16_t platform_type) {
  ZKTR_ENTRY("p2v_controller::save_network_mapping_to_file");
  p2v_config_info config;
  config.platform_type = platform_type;
  for (const vm_network_mapping_s& m : mappings) {
    adapter_info a;
    a.adapter_id = plat::utf8_to_utf16(m.network);
    a.mac_address = plat::utf8_to_utf16(m.mac_address);
    a.adapter_name = plat::utf8_to_utf16(m.adapter_name);
    a.use_dhcp = m.use_dhcp;
    a.dns_use_dhcp = m.dns_use_dhcp;
    a.same_ip_as_master = m.same_ip_as_master;
    a.ip_addresses = wide(m.ip_addresses);
    a.subnet_masks = wide(m.subnet_masks);
    a.gateways = wide(m.gateways);
    a.dns_servers = wide(m.dns_servers);
    a.wins_primary = plat::utf8_to_utf16(m.wins_primary);
    a.wins_secondary = plat::utf8_to_utf16(m.wins_secondary);
    config.adapters.adapters.push_back(std::move(a));
  }
  const std::string shown = narrow(path);
  std::string host;
  if (!plat::map_engine_path(shown, &host)) {
    ZKTR_PRINT(TR_ERROR, "Fail to open output file to serialize customized network setting\n");
    return false;
  }
  if (exists(host)) {
    ZKTR_PRINT(TR_DEBUG, "Remove old file %s.\n", shown.c_str());
    if (!file_security_c().give_me_full_access(shown.c_str(), nullptr))
      ZKTR_PRINT(TR_DEBUG, "Unable to get full access for file %s.\n", shown.c_str());
    if (::unlink(host.c_str()) != 0) ZKTR_PRINT(TR_DEBUG, "Unable remove file %s.\n", shown.c_str());
  }
  ZKTR_PRINT(TR_DEBUG, "Save P2V configuration to file %s.\n", shown.c_str());
  std::string content;
  config.serialize(content);
  if (!plat::write_file_atomic(host, content, 0644)) {
    ZKTR_PRINT(TR_ERROR, "Fail to open output file to serialize customized network setting\n");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "P2V configuration file (p2v_config.dat) is saved.\n");
  return true;
}

bool disable_volume_auto_mount_on_win2k8(const std::u16string& working_dir, bool disable) {
  ZKTR_ENTRY("disable_volume_auto_mount_on_win2k8");
  if (win32::get_os_version() < win32::windows_2008) return true;
  const std::string dir = narrow(working_dir);
  std::string host_dir;
  if (!plat::map_engine_path(dir, &host_dir) || !exists(host_dir)) {
    if (!file_manipulation_n::create_directory(dir.c_str(), false, false))
      ZKTR_PRINT(TR_ERROR, "Create directory %s failure.\n", dir.c_str());
  }
  const std::string script = dir + "NoAutoMount";
  std::string host_script;
  if (!plat::map_engine_path(script, &host_script) ||
      !plat::write_file_atomic(host_script, disable ? "automount disable\r\nautomount scrub" : "automount enable",
                               0644)) {
    ZKTR_PRINT(TR_ERROR, "Disable auto mount create file failure.\n");
    return false;
  }
  const std::string program = plat::system_directory() + "\\diskpart.exe";
  const std::string shown = "diskpart /s \"" + script + "\"";
  exec_c run(program.c_str());
  exec_c::quoted_args_c args(program.c_str());
  args.add_argument("/s", false);
  args.add_argument(script.c_str(), false);
  uint32_t code = uint32_t(-1);
  if (run.execute_script(&args, false, false, false, false)) {
    if (!run.wait(diskpart_wait_s, &code, nullptr)) {
      run.terminate_now();
      code = uint32_t(-1);
    }
  }
  if (code == 0) {
    ::unlink(host_script.c_str());
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Disable auto mount execute command failure. cmd %s, error : %d\n", shown.c_str(), int(code));
  return false;
}

automount_checker_c::automount_checker_c(std::u16string working_dir) : _working_dir(std::move(working_dir)) {
  automount_lock().lock();
  _was_enabled = win32::is_auto_mount_enabled();
  const bool scripted = disable_volume_auto_mount_on_win2k8(_working_dir, true);
  _disabled = win32::set_no_auto_mount(true) && scripted;
}

automount_checker_c::~automount_checker_c() {
  if (_was_enabled) {
    disable_volume_auto_mount_on_win2k8(_working_dir, false);
    win32::set_no_auto_mount(false);
  }
  automount_lock().unlock();
}

}  // namespace p2v
