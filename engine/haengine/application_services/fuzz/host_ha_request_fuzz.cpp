// "System_information_initialization_data" comes with a "GetHAInfo" command:
// any text read into the request's parameters without harm, within what the
// text holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "application_services/ha_info.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) return 0;
  ha_info_params_s params;
  const bool ok = ha_info_c::read_init_params(tree.root(), params);
  if (params.public_dns_list.size() > size) std::abort();
  for (const std::string& s : params.public_dns_list)
    if (s.empty() || s.find(';') != std::string::npos) std::abort();
  if (params.platform < 0 || params.platform > 5) std::abort();
  if (ok && (params.config_id == ha_info_params_s::unset || !params.has_host_ip || params.server_type == 13))
    std::abort();
  return 0;
}
