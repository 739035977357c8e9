#include "sharepoint_iis/config_managers.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>
#include <system_error>

#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "sharepoint_iis/sps_support.h"
#include "utl/exec.h"
#include "tlog/zktr.h"

namespace {

// One IIS configuration backup, restore or manager creation at a time.
std::mutex& iis_managers_lock() {
  static std::mutex lock;
  return lock;
}

bool keep_work_folder(const char* folder) {
  if (!folder || !*folder) return false;
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return true;
  std::filesystem::create_directories(folder, ec);
  return std::filesystem::is_directory(folder, ec);
}

}  // namespace

uint32_t get_iis_major_version() {
  plat::hkey_t key = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\InetStp", plat::KEY_READ, &key) != 0)
    return 0;
  uint32_t value = 0, type = 0, size = sizeof value;
  const uint32_t rc = plat::reg_query_value(key, u"MajorVersion", &type, &value, &size);
  plat::reg_close_key(key);
  if (rc != 0 || type != plat::REG_DWORD || size != sizeof value) return 0;
  return value == 6 || value == 7 ? value : 0;
}

iis_configuration_mng_c* create_iis_configuration_mng() {
  return iis_configuration_mng_c::create(get_iis_major_version());
}

bool iis_configuration_mng_c::initialize(const char* base_name, const char* work_folder) {
  if (!base_name || !*base_name || !keep_work_folder(work_folder)) return false;
  file_base_name.truncate(0);
  file_base_name << base_name;
  config_folder.truncate(0);
  config_folder << work_folder;
  return true;
}

bool sps_services_mng_c::initialize(const char* base_name, const char* work_folder) {
  if (!base_name || !*base_name || !keep_work_folder(work_folder)) return false;
  file_base_name.truncate(0);
  file_base_name << base_name;
  working_folder.truncate(0);
  working_folder << work_folder;
  return true;
}

bool sps_registry_mng_c::initialize(const char* work_folder) {
  if (!keep_work_folder(work_folder)) return false;
  working_folder.truncate(0);
  working_folder << work_folder;
  return true;
}

bool sps_group_members_mng_c::initialize(const char* work_folder) {
  if (!keep_work_folder(work_folder)) return false;
  working_folder.truncate(0);
  working_folder << work_folder;
  return true;
}

iis_configuration_mng_c* iis_configuration_mng_c::create(uint32_t iis_major) {
  std::lock_guard<std::mutex> hold(iis_managers_lock());
  if (iis_major == 6) return new iis6_configuration_mng_c;
  if (iis_major == 7) return new iis7_configuration_mng_c;
  return nullptr;
}

namespace {

constexpr const char* iis7_keys[2] = {"iisConfigurationKey", "iisWasKey"};
const std::vector<std::string> iis7_files = {"administration.config", "applicationHost.config", "redirection.config"};

// "InstallRoot" of the .NET Framework with its 2.0 tool; false when missing.
bool iis7_aspnet_regiis(std::string* tool) {
  ZKTR_ENTRY("iis7_configuration_mng_c::_get_aspnet_regiis_exe_path");
  plat::hkey_t key = nullptr;
  std::u16string root(1024, u'\0');
  uint32_t type = 0, size = uint32_t(root.size() * 2);
  bool ok = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\.NETFramework", plat::KEY_READ, &key) == 0;
  if (ok) {
    ok = plat::reg_query_value(key, u"InstallRoot", &type, root.data(), &size) == 0 && type == plat::REG_SZ;
    plat::reg_close_key(key);
  }
  std::string host;
  if (ok) {
    root.resize(size / 2);
    while (!root.empty() && root.back() == u'\0') root.pop_back();
    *tool = plat::utf16_to_utf8(root) + "v2.0.50727\\aspnet_regiis.exe";
    std::error_code ec;
    ok = !root.empty() && plat::map_engine_path(*tool, &host, false) && std::filesystem::is_regular_file(host, ec);
  }
  if (!ok) ZKTR_PRINT(TR_ERROR, "The IIS 7 configuration utility [aspnet_regiis.exe] doesn't exist.\n");
  return ok;
}

bool iis7_config_dir(std::string* dir) {
  ZKTR_ENTRY("iis7_configuration_mng_c::_get_iis_config_path");
  std::error_code ec;
  if (plat::map_engine_path(plat::system_directory() + "\\inetsrv\\config", dir, false) &&
      std::filesystem::is_directory(*dir, ec))
    return true;
  ZKTR_PRINT(TR_ERROR, "The IIS 7 configuration path doesn't exist.\n");
  return false;
}

bool iis7_run(const std::string& tool, const std::vector<std::string>& args) {
  exec_c run(tool.c_str());
  exec_c::quoted_args_c line(tool.c_str());
  for (const std::string& a : args)
    if (!line.add_argument(a.c_str(), false)) return false;
  sps_config_c runner;
  return runner._execute_and_wait(run, line, 1800, nullptr);
}

bool iis7_read(const std::string& path, std::string* text) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return false;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > iis_configuration_mng_c::max_key_file_bytes) return false;
  std::ifstream in(path, std::ios::binary);
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool iis7_write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ::chmod(path.c_str(), 0600);
  return bool(out);
}

// The exported keys carry their private halves: sealed before they reach the package.
bool iis7_export_key(const char* name, const std::string& dir) {
  std::string tool, clear, sealed;
  const std::string file = dir + "/" + name + ".xml";
  return iis7_aspnet_regiis(&tool) && iis7_run(tool, {"-px", name, file, "-pri"}) && iis7_read(file, &clear) &&
         sps_seal_secret(clear, sealed) && iis7_write(file, sealed);
}

bool iis7_import_key(const char* name, const std::string& dir) {
  std::string tool, sealed, clear;
  const std::string file = dir + "/" + name + ".xml";
  if (!iis7_aspnet_regiis(&tool) || !iis7_read(file, &sealed) || !sps_unseal_secret(sealed.c_str(), clear) ||
      !iis7_write(file, clear))
    return false;
  const bool ok = iis7_run(tool, {"-pi", name, file, "-exp"});
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return ok;
}

}  // namespace

bool iis_configuration_mng_c::_copy_config_files(const std::string& from, const std::string& to,
                                                 const std::vector<std::string>& names, bool remove_failed_copy,
                                                 bool remove_sources) {
  ZKTR_ENTRY("iis_configuration_mng_c::_copy_config_files");
  std::error_code ec;
  if (from.empty() || to.empty() || !std::filesystem::is_directory(from, ec) || !std::filesystem::is_directory(to, ec))
    return false;
  bool ok = true;
  for (const std::string& n : names) {
    const std::string src = from + "/" + n, dst = to + "/" + n;
    std::error_code copy;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(src, copy)) ||
        !std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing, copy) || copy) {
      ZKTR_PRINT(TR_ERROR, "IIS config file [%s] isn't found or can't be copied to [%s].\n", src.c_str(), dst.c_str());
      if (remove_failed_copy) std::filesystem::remove(dst, ec);
      ok = false;
      break;
    }
  }
  if (remove_sources)
    for (const std::string& n : names) std::filesystem::remove(from + "/" + n, ec);
  return ok;
}

bool iis7_configuration_mng_c::backup_config() {
  ZKTR_ENTRY("iis7_configuration_mng_c::_backup_iis_config");
  std::lock_guard<std::mutex> hold(iis_managers_lock());
  const std::string dir = config_folder.c_str() ? config_folder.c_str() : "";
  for (const char* k : iis7_keys) {
    if (!iis7_export_key(k, dir)) {
      ZKTR_PRINT(TR_ERROR, "Unable to export IIS7 configuration key [%s].\n", k);
      return false;
    }
  }
  std::string config;
  if (!iis7_config_dir(&config) || !_copy_config_files(config, dir, iis7_files, false, false)) return false;
  ZKTR_PRINT(TR_DEBUG, "Backup IIS7 configuration successfully.\n");
  return true;
}

bool iis7_configuration_mng_c::restore_config() {
  ZKTR_ENTRY("iis7_configuration_mng_c::_restore_iis_config");
  std::lock_guard<std::mutex> hold(iis_managers_lock());
  const std::string dir = config_folder.c_str() ? config_folder.c_str() : "";
  for (const char* k : iis7_keys) {
    if (!iis7_import_key(k, dir)) {
      ZKTR_PRINT(TR_ERROR, "Unable to import IIS7 configuration key [%s].\n", k);
      return false;
    }
  }
  std::string config;
  if (!iis7_config_dir(&config) || !_copy_config_files(dir, config, iis7_files, false, false)) return false;
  ZKTR_PRINT(TR_DEBUG, "Restore IIS7 configuration successfully.\n");
  return true;
}


void sps_services_mng_c::config_restore_info(const char* text) {
  restore_info.truncate(0);
  if (text) restore_info << text;
}

namespace {

// A path below the system directory, as this host keeps it; false (traced)
// when it does not exist.
bool iis6_system_path(const char* tail, bool directory, std::string* engine, std::string* host, const char* missing) {
  ZKTR_ENTRY("iis6_configuration_mng_c::_get_iis_config_path");
  std::error_code ec;
  *engine = plat::system_directory() + tail;
  if (plat::map_engine_path(*engine, host, false) &&
      (directory ? std::filesystem::is_directory(*host, ec) : std::filesystem::is_regular_file(*host, ec)))
    return true;
  ZKTR_PRINT(TR_ERROR, "%s", missing);
  return false;
}

// The system's script host is the console script host beside the program
// (platform/cscript), which knows the system's IIS backup script by its name;
// the host root goes along.
bool iis6_script(const std::vector<std::string>& args) {
  ZKTR_ENTRY("iis6_configuration_mng_c::_run_iis_backup_script");
  std::string script, script_host;
  if (!iis6_system_path("\\iisback.vbs", false, &script, &script_host,
                        "The IIS 6 configuration utlity [iisback.vbs] doesn't exist.\n"))
    return false;
  const std::string exe = plat::program_file_dir() + "/" + exec_c::cscript_program;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(exe, ec)) {
    ZKTR_PRINT(TR_ERROR, "The IIS 6 configuration utlity [cscript.exe] doesn't exist.\n");
    return false;
  }
  std::vector<std::string> all = {"//B", "//hostroot:" + plat::host_root(), script};
  all.insert(all.end(), args.begin(), args.end());
  return iis7_run(exe, all);
}

bool iis6_backup_dir(std::string* dir) {
  std::string engine;
  return iis6_system_path("\\inetsrv\\MetaBack", true, &engine, dir, "The IIS 6 configuration path doesn't exist.\n");
}

}  // namespace

bool iis6_configuration_mng_c::backup_config() {
  ZKTR_ENTRY("iis6_configuration_mng_c::backup_config");
  std::lock_guard<std::mutex> hold(iis_managers_lock());
  const std::string name = file_base_name.c_str() ? file_base_name.c_str() : "";
  const std::string work = config_folder.c_str() ? config_folder.c_str() : "";
  if (!iis6_script({"/backup", "/b", name, "/v", "0", "/overwrite"})) {
    ZKTR_PRINT(TR_ERROR, "Failed to backup IIS6 configuration for config name [%s].\n", name.c_str());
    return false;
  }
  std::string dir;
  if (!iis6_backup_dir(&dir) || !_copy_config_files(dir, work, {name + ".sc0", name + ".md0"}, false, true))
    return false;
  ZKTR_PRINT(TR_DEBUG, "Backup IIS6 configuration for config name [%s] successfully.\n", name.c_str());
  return true;
}

bool iis6_configuration_mng_c::restore_config() {
  ZKTR_ENTRY("iis6_configuration_mng_c::restore_config");
  std::lock_guard<std::mutex> hold(iis_managers_lock());
  const std::string name = file_base_name.c_str() ? file_base_name.c_str() : "";
  const std::string work = config_folder.c_str() ? config_folder.c_str() : "";
  std::string dir;
  if (!iis6_backup_dir(&dir) || !_copy_config_files(work, dir, {name + ".sc0", name + ".md0"}, true, false))
    return false;
  const bool ok = iis6_script({"/restore", "/b", name, "/v", "0"});
  if (ok)
    ZKTR_PRINT(TR_DEBUG, "Restore IIS6 configuration for config name [%s] successfully.\n", name.c_str());
  else
    ZKTR_PRINT(TR_ERROR, "Failed to restore IIS6 configuration for config name [%s].\n", name.c_str());
  std::error_code ec;
  std::filesystem::remove(dir + "/" + name + ".sc0", ec);
  std::filesystem::remove(dir + "/" + name + ".md0", ec);
  return ok;
}
