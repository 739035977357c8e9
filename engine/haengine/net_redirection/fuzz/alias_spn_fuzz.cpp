// The alias step's splitting of a scenario's aliases and the SPN lists it
// builds from what the directory returns. Input lines: AliasInfo, AliasName
// (entries split at ","), the giving account's and the receiving account's
// "servicePrincipalName" values (split at "|"), the giving host's name.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net_redirection/net_resources_man.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "utl/array.h"

namespace {

class alias_fuzz_conf_c : public scenario_conf_c {
 public:
  alias_fuzz_conf_c() : scenario_conf_c(nullptr) {}
  vkf_value_c& get_scenario_data(uint32_t row, vkf_value_c& value) override {
    if (row == scenario_row::trafic_redirection_alias_info) value = alias_info.c_str();
    else value = "";
    return value;
  }
  std::string alias_info;
};

std::vector<std::string> alias_fuzz_split(const std::string& text, char at) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t to; (to = text.find(at, from)) != std::string::npos; from = to + 1) out.push_back(text.substr(from, to - from));
  out.push_back(text.substr(from));
  return out;
}

bool alias_fuzz_holds(const std::vector<std::string>& list, const std::string& s) {
  for (const auto& e : list)
    if (::strcasecmp(e.c_str(), s.c_str()) == 0) return true;
  return false;
}

bool alias_fuzz_in(const string_array_c& list, const std::string& s) {
  for (size_t i = 0; i < list.count(); ++i)
    if (list.at(i) && ::strcasecmp(list.at(i), s.c_str()) == 0) return true;
  return false;
}

void alias_fuzz_unique(const std::vector<std::string>& list) {
  for (size_t i = 0; i < list.size(); ++i)
    for (size_t j = i + 1; j < list.size(); ++j)
      if (::strcasecmp(list[i].c_str(), list[j].c_str()) == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::vector<std::string> lines = alias_fuzz_split(std::string(reinterpret_cast<const char*>(data), size), '\n');
  lines.resize(5);
  static alias_fuzz_conf_c& conf = *new alias_fuzz_conf_c;
  conf.alias_info = lines[0].c_str();
  vkf_string_array_c alias_name;
  for (const auto& a : alias_fuzz_split(lines[1], ',')) alias_name.add(a.c_str());
  string_array_c dns_list, netbios_list;
  std::vector<std::string> netbios, cnames;
  if (conf.parse_alias_info(dns_list, netbios_list)) {
    net_resources_man_c::_alias_sets(dns_list, netbios_list, alias_name, netbios, cnames);
    // Only selected names of their own list, each once.
    for (const auto* set : {&netbios, &cnames}) {
      alias_fuzz_unique(*set);
      for (const auto& a : *set) {
        if (a.empty() || !alias_fuzz_in(set == &netbios ? netbios_list : dns_list, a)) std::abort();
        bool selected = false;
        for (uint64_t i = 0; i < alias_name.count(); ++i)
          selected = selected || (alias_name.at(i) && ::strcasecmp(alias_name.at(i), a.c_str()) == 0);
        if (!selected) std::abort();
      }
    }
  }
  const std::vector<std::string> giving = alias_fuzz_split(lines[2], '|');
  const std::vector<std::string> receiving = alias_fuzz_split(lines[3], '|');
  std::vector<std::string> remove, add;
  net_resources_man_c::_alias_spn_lists(giving, receiving, alias_name, lines[4], remove, add);
  alias_fuzz_unique(remove);
  for (const auto& spn : remove) {
    // What goes back to the directory: the giving account's own values, each
    // "host/" (any case, as the directory compares it) and a host name whose
    // first label is a checked alias.
    if (!alias_fuzz_holds(giving, spn) || ::strncasecmp(spn.c_str(), "host/", 5) != 0) std::abort();
    const std::string name = spn.substr(5);
    if (!net_resources_man_c::is_dns_host_name(name.c_str())) std::abort();
    if (!net_resources_man_c::is_alias_name(name.substr(0, name.find('.')).c_str())) std::abort();
  }
  for (const auto& spn : add)
    if (!alias_fuzz_holds(remove, spn) || alias_fuzz_holds(receiving, spn)) std::abort();
  return 0;
}
