// The directory's Exchange objects as ex2k_ad_info_c::init reads them, in
// both forms, from a private slapd the target starts once. The first line is
// the server name init is given; every further line an entry
// "parent|class|name|attribute=value|..." below one of the organisation's
// objects (parent 0 the servers, 1 the server EXCH1, 2 its information store
// "InformationStore", 3 its storage group "First Storage Group", 4 the
// database container, 5 the organisation, 6 the computers), which the lines
// before it made when it is not there from the start. Whatever the values (odd names, serial numbers, addresses,
// owners, numbers), init ends, and what it keeps is bounded; the 2000/2003
// manager's walks over the same objects (the storage groups by name, a flag
// on every store of a server in either layout) end too, their lists
// bounded by the entries given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "directory/directory.h"
#include "ex2k_fuzz_directory.h"
#include "exch_org_ldif.h"
#include "exchange/ex2000_mu.h"
#include "exchange/ex2k_info.h"
#include "fuzz_host_root.h"
#include "platform/accounts.h"
#include "slapd_domain_member.h"
#include "utl/stream.h"
#include "utl/string_list.h"

namespace {

std::string ex2k_fuzz_parent(char p) {
  typedef exch_org_ldif_c o;
  switch (p) {
    case '1': return o::server_dn("EXCH1");
    case '2': return o::info_store("EXCH1");
    case '3': return o::group_dn("EXCH1", "First Storage Group");
    case '4': return o::databases();
    case '5': return o::org();
    case '6': return "CN=Computers," + std::string(o::base);
    default: return "CN=Servers," + o::admin_group();
  }
}

// Values a record keeps: none beyond the bound.
void ex2k_fuzz_check(const ex2k_ad_info_c& info) {
  const size_t bound = ex2k_ad_info_c::max_value_bytes;
  for (const std::string* s : {&info.cn_name, &info.serial_number, &info.dns_host_name, &info.data_path})
    if (s->size() > bound) std::abort();
  for (const auto& [prefix, g] : info.storage_groups) {
    if (!g || g->cn_name.size() > bound || (!prefix.empty() && prefix[0] == 'R')) std::abort();
    for (const auto& [name, s] : g->stores)
      if (!s || s->edb_file.size() > bound || s->owning_pf_tree.size() > bound) std::abort();
  }
  (void)info.get_exchange_version_class();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("ex2k_directory_fuzz");
  (void)root;
  slapd_server_c* dir = ex2k_fuzz_directory();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\n');
  const std::string server(input.substr(0, first));
  input = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
  exch_org_ldif_c org;
  org.databases_container();
  for (int n = 0; n < 64 && !input.empty(); ++n) {
    const size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
      const size_t bar = line.find('|', at);
      parts.emplace_back(line.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
      if (bar == std::string_view::npos) break;
      at = bar + 1;
    }
    if (parts.size() < 3 || parts[0].empty() || parts[2].empty()) continue;
    exch_org_ldif_c::attrs_t attrs;
    for (size_t i = 3; i < parts.size(); ++i) {
      const size_t eq = parts[i].find('=');
      if (eq == std::string::npos || eq == 0) continue;
      attrs.emplace_back(parts[i].substr(0, eq), parts[i].substr(eq + 1));
    }
    const std::string cls = parts[1].empty() ? "container" : parts[1];
    org.entry("CN=" + plat::ads::escape_rdn_value(parts[2]) + "," + ex2k_fuzz_parent(parts[0][0]), cls.c_str(),
              attrs);
  }
  // Entries the directory refuses (its schema, its syntaxes) leave nothing to read.
  if (!dir->reset(org.text())) return 0;
  for (bool databases : {false, true}) {
    ex2k_ad_info_c info;
    utl_stream_c err;
    const bool ok = databases ? info.init(ex2k_ad_info_c::databases_form, server.c_str(), false, err, nullptr)
                              : info.init(server.c_str(), false, err, nullptr);
    if (ok && info.cn_name.empty() && !info.storage_groups.empty()) std::abort();
    ex2k_fuzz_check(info);
  }
  ptr_string_list_c groups;
  utl_stream_c err;
  if (ex2000_mng::get_info_stores_list("", server.c_str(), groups, err) && groups.num() > 64) std::abort();
  for (int selector = 0; selector < 3; ++selector)
    ex2000_mng::set_mount_flag_to_all_dbs(selector != 1, server.c_str(), err, selector, nullptr);
  return 0;
}
