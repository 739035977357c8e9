// The key headers of a ".reg" file from a package, checked before the
// registry tool may import it: a file passed as beneath its key has no
// header line that names another key.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "sharepoint_iis/config_managers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string key = "SOFTWARE\\Microsoft\\Office Server\\14.0\\Search\\Applications";
  if (!sps_registry_mng_c::keys_beneath(text, key)) return 0;
  const std::string root = "[HKEY_LOCAL_MACHINE\\" + key;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] != '[') continue;
    if (strncasecmp(line.c_str(), root.c_str(), root.size()) != 0 || line.back() != ']') std::abort();
    const char next = line[root.size()];
    if (next != ']' && next != '\\') std::abort();
  }
  return 0;
}
