// The management service's "vq_man.exe.config" is a file of the host: any
// text gives the three settings or none without harm.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "application_services/cs_ha_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  cs_ha_info_imp_c::config_s config;
  if (!cs_ha_info_imp_c::read_config(text, "C:\\QV\\vq_man.exe.config", &config)) {
    if (!config.prefix.empty() || config.port != 0 || !config.man_version.empty()) std::abort();
    return 0;
  }
  cs_ha_info_imp_c::check_version(config.man_version);
  return 0;
}
