// A host's version and build texts and its port-group keys come from the
// endpoint: every text parses or is refused, within bounds. The input is the
// version, a newline, the build, a newline, then one key a line.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "system_wrappers/utf8.h"
#include "vmware/esx_basic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::string version, build;
  std::getline(in, version);
  std::getline(in, build);
  int32_t major = 0, minor = 0, update = 0;
  int64_t number = 0;
  if (parse_host_version(version, build, major, minor, update, number) && version.find('.') == std::string::npos)
    std::abort();
  for (std::string key; std::getline(in, key);) {
    const std::u16string wide = reply_text(key, "port-group key");
    if (key.size() > max_reply_text && !wide.empty()) std::abort();
    if (auto name = port_group_name(wide); name && name->size() + 23 != wide.size()) std::abort();
  }
  return 0;
}
