// A "GetHAInfo" request gathered on a host of stand-ins: whatever its flags,
// server type, lists and names, the gathering ends, reaches no network (the
// DNS servers are blanked, no ping, no verify script) and gives what the
// request selects.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "application_services/ha_info.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

void ha_gather_fuzz_host(const std::string& root) {
  plat::make_dirs(root + "/security");
  plat::make_dirs(root + "/services");
  std::ofstream(root + "/services/backend") << "standin\n";
  // A member whose domain controller does not answer: no directory query.
  std::ofstream(root + "/security/domain.conf")
      << "computer=NODE1\ndomain=CORP\ndns_domain=corp.example\ndomain_accounts=domain\n"
      << "dc=dc1 corp.example 127.0.0.1 1 0 0 writable\n";
  std::ofstream(root + "/volumes.cfg") << "C: = drives/C\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("host_ha_gather_fuzz");
  static const bool made = (ha_gather_fuzz_host(root), true);
  (void)made;
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) return 0;
  ha_info_params_s params;
  ha_info_c::read_init_params(tree.root(), params);
  for (std::string& s : params.public_dns_list) s.clear();
  params.ping_check = false;
  params.verify_script.clear();
  const size_t listed = params.public_dns_list.size();
  ha_info_c info;
  const bool ok = info.init(params);
  if (!ok && (params.get_info_flags & 1) == 0) std::abort();
  if (ok != info.initialised) std::abort();
  if (!info.failed_dns_servers.empty() || params.public_dns_list.size() < listed) std::abort();
  if (info.user_name.size() > ha_info_c::user_name_limit) std::abort();
  if (info.customized_services.size() > params.customized_services.size()) std::abort();
  for (const auto& [name, state] : info.customized_services)
    if (name.empty() || name.find('|') != std::string::npos || state > ha_info_c::service_missing) std::abort();
  for (const auto& volume : info.volumes)
    if (volume.second == 0) std::abort();
  xml_tree_c reply;
  info.save_to_xml(reply);
  return 0;
}
