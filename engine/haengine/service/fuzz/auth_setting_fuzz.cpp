// "auth_setting.xml" as anyone may edit it: loaded, then asked about a few
// accounts and paths.
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "service/settings_mng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_host_root("auth_setting_fuzz") + "/auth_fuzz.xml";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  auth_mng_c m;
  if (!m.load_from(path.c_str())) return 0;
  static const char* const accounts[] = {"bob", "\\bob", "CORP\\bob", "", "\\"};
  static const char* const paths[] = {"C:\\data", "c:\\DATA\\sub", "C:\\database", "", "\\\\?\\Volume{x}\\"};
  for (const char* a : accounts)
    for (const char* p : paths) m.auth.is_folder_allowed(a, p);
  return 0;
}
