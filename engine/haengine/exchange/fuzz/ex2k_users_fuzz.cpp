// A store's back-links as the users' switch reads them, from a private slapd
// the target starts once. The first line is the user filter (empty: none),
// the second an attribute name read as the store's ranged read is
// ("homeMDBBL;Range=0-*"), every further line one back-link value (none: the
// store has no back-links). Whatever the values (odd DNs, escapes, system
// names), the read ends, appends only values the store holds, at most one
// for each, and a value read on its own without the directory is a user
// exactly when the store's read took it.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authentication/ad_util.h"
#include "directory/directory.h"
#include "ex2k_fuzz_directory.h"
#include "exch_org_ldif.h"
#include "exchange/ex2k_users.h"
#include "fuzz_host_root.h"
#include "platform/accounts.h"
#include "platform/utf.h"
#include "slapd_domain_member.h"
#include "utl/stream.h"
#include "utl/string_list.h"

namespace {

std::string_view ex2k_users_fuzz_line(std::string_view& input) {
  const size_t end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("ex2k_users_fuzz");
  (void)root;
  slapd_server_c* dir = ex2k_fuzz_directory();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string filter(ex2k_users_fuzz_line(input));
  const std::string ranged(ex2k_users_fuzz_line(input));
  std::vector<std::string> values;
  while (!input.empty() && values.size() < 1200) values.emplace_back(ex2k_users_fuzz_line(input));

  typedef exch_org_ldif_c org_t;
  org_t org;
  org.server("EXCH1", "Version 6.5 (Build 7638.2)", {"ncacn_ip_tcp:exch1.corp.example"});
  org.information_store("EXCH1");
  org.storage_group("EXCH1", "First Storage Group", "E00", "C:\\SG1");
  org_t::attrs_t links;
  for (const std::string& v : values) {
    // Base64 for any bytes; without its line end, which would end the entry.
    auto link = org_t::binary("homeMDBBL", v);
    if (!link.second.empty() && link.second.back() == '\n') link.second.pop_back();
    links.push_back(std::move(link));
  }
  const std::string store = "CN=M1," + org_t::group_dn("EXCH1", "First Storage Group");
  org.store("EXCH1", "First Storage Group", "M1", true, "C:\\SG1\\m1.edb", links);
  // Values the directory refuses (not text, two alike) leave nothing to read.
  if (!dir->reset(org.text())) return 0;

  ad_util_c ad;
  ad.init();
  ad_util_c::object_t object;
  utl_stream_c err;
  if (ad.attach_to_object(store.c_str(), &object, err, nullptr, true) < 0 || !object) std::abort();
  std::vector<std::pair<std::string, plat::ads::values_t>> got;
  if (object->get_object_attributes({ranged}, &got) >= 0)
    for (const auto& [name, v] : got)
      if (strncasecmp(name.c_str(), "homeMDBBL", 9) == 0 && (name.size() == 9 || name[9] == ';') &&
          v.size() > values.size())
        std::abort();

  ptr_string_list_c users;
  switch_ex2k_users::users_from_db(err, object, "M1", users, 0, filter.empty() ? nullptr : filter.c_str());
  if (users.num() > values.size()) std::abort();
  std::multiset<std::string> held(values.begin(), values.end()), taken;
  for (const void* d = users.first(); d; d = users.next()) {
    const std::string dn = users.get_current_name();
    if (!held.count(dn) || taken.count(dn) >= held.count(dn)) std::abort();
    taken.insert(dn);
  }
  for (const std::string& v : values) {
    ptr_string_list_c one;
    switch_ex2k_users::path_parser_c parser;
    const std::u16string wide = plat::utf8_to_utf16(v);
    const bool user = switch_ex2k_users::_parse_user_info(wide.c_str(), &parser, one,
                                                          filter.empty() ? nullptr : filter.c_str());
    if (v.find('\0') == std::string::npos && plat::utf16_to_utf8(wide) == v && user != (taken.count(v) > 0))
      std::abort();
    ptr_string_list_c text_form;
    switch_ex2k_users::_parse_user_info(wide.c_str(), nullptr, text_form, filter.empty() ? nullptr : filter.c_str());
  }
  return 0;
}
