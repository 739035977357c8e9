#include "sharepoint_iis/config_managers.h"

#include <mutex>

#include "platform/last_error.h"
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

}  // namespace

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

bool sps_services_mng_c::backup_config() { return config_mng_absent("The SharePoint services backup"); }
bool sps_services_mng_c::restore_config(const void*) { return config_mng_absent("The SharePoint services restore"); }

void sps_services_mng_c::config_restore_info(const char* text) {
  restore_info.truncate(0);
  if (text) restore_info << text;
}
