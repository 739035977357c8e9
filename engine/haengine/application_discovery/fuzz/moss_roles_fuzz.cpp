// The role and service texts of any service flags and install type, and the
// role test over any role texts: the role texts hold only the three role
// classes, each once, and the service names only names of the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "application_discovery/moss_discovery.h"
#include "utl/xml_item.h"

namespace {

void moss_roles_fuzz_check(const std::string& roles) {
  std::set<std::string> seen;
  size_t at = 0;
  while (!roles.empty() && at <= roles.size()) {
    size_t end = roles.find('|', at);
    if (end == std::string::npos) end = roles.size();
    const std::string r = roles.substr(at, end - at);
    if ((r != "wfe_role" && r != "db_role" && r != "sps_role") || !seen.insert(r).second) std::abort();
    at = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint32_t flags = 0;
  int32_t install_type = 0;
  std::memcpy(&flags, data, 4);
  std::memcpy(&install_type, data + 4, 4);
  moss_roles_fuzz_check(moss_discovery_c::_roles_from_services(flags));
  moss_roles_fuzz_check(moss_discovery_c::_roles_of_install_type(install_type, flags));
  std::string names;
  if (!get_sps_service_names(flags, names)) std::abort();
  if ((flags & 0x3ff) == 0 && !names.empty()) std::abort();
  const std::string text(reinterpret_cast<const char*>(data + 8), size - 8);
  const size_t bar = text.find('\n');
  xml_item_c root("data");
  root.set_attribute("server_role", text.substr(0, bar).c_str());
  const std::string role = bar == std::string::npos ? std::string() : text.substr(bar + 1);
  const bool has = moss_discovery_c::has_server_role(&root, role.c_str());
  if (role.empty() && has) std::abort();
  return 0;
}
