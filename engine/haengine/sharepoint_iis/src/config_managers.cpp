#include "sharepoint_iis/config_managers.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"

namespace {

// One IIS configuration backup, restore or manager creation at a time.
std::mutex& iis_managers_lock() {
  static std::mutex lock;
  return lock;
}

bool config_mng_absent(const char* what) {
  ZKTR_ENTRY("config_managers");
  ZKTR_PRINT(TR_ERROR, "%s is not available on this host\n", what);
  plat::set_last_error(plat::ERROR_NOT_SUPPORTED);
  return false;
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

bool iis6_configuration_mng_c::backup_config() {
  std::lock_guard<std::mutex> hold(iis_managers_lock());
  return config_mng_absent("The IIS 6 configuration backup");
}
bool iis6_configuration_mng_c::restore_config() {
  std::lock_guard<std::mutex> hold(iis_managers_lock());
  return config_mng_absent("The IIS 6 configuration restore");
}
bool iis7_configuration_mng_c::backup_config() {
  std::lock_guard<std::mutex> hold(iis_managers_lock());
  return config_mng_absent("The IIS 7 configuration backup");
}
bool iis7_configuration_mng_c::restore_config() {
  std::lock_guard<std::mutex> hold(iis_managers_lock());
  return config_mng_absent("The IIS 7 configuration restore");
}


void sps_services_mng_c::config_restore_info(const char* text) {
  restore_info.truncate(0);
  if (text) restore_info << text;
}
