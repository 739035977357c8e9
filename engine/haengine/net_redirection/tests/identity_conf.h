// The network-resources manager's tests: a scenario of the rows a test sets
// and a notifier that lists what was filed.
#pragma once
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/scm.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "utl/message.h"
#include "storage_utilities/comp_rename.h"
#include "utl/notify_sink.h"
#include "utl/string_list.h"

// A scenario of the rows a test sets; every other row reads as absent.
class identity_conf_c : public scenario_conf_c {
 public:
  identity_conf_c() : scenario_conf_c(nullptr) {}
  // The maps are searched in the order flags, numbers, texts, lists, and the first hit wins. A
  // text set for config_mode therefore stays hidden behind its default number until that number is
  // erased.
  vkf_value_c& get_scenario_data(uint32_t r, vkf_value_c& value) override {
    if (auto f = flags.find(r); f != flags.end()) value = f->second;
    else if (auto n = numbers.find(r); n != numbers.end()) value = n->second;
    else if (auto t = texts.find(r); t != texts.end()) value = t->second.c_str();
    else if (auto l = lists.find(r); l != lists.end()) value = l->second;
    else value = "";
    // Returns the caller's own value, so a call can be chained, as in get_scenario_data(row,
    // v).as_bool().
    return value;
  }
  vkf_value_c& get_host_data(uint32_t r, uint64_t host, vkf_value_c& value) override {
    if (r == host_row::ip) value = host == 1 ? "10.50.0.1" : "10.50.0.2";
    else value = "";
    return value;
  }
  // Replaces the row's earlier entries instead of adding to them, so a test can set the same row
  // again.
  void list(uint32_t r, const std::vector<std::string>& entries) {
    lists[r].clear();
    for (const auto& e : entries) lists[r].add(e.c_str());
  }
  // The rows as testing/programs/net_res_host reads them.
  bool write(const std::string& path) const {
    // Each line holds the row number, a type letter and the value. List entries are joined with
    // "|", so "a" and "b" become "a|b"; entries must not contain that character or a line break.
    std::ofstream out(path);
    for (const auto& [r, v] : flags) out << r << " b " << (v ? 1 : 0) << "\n";
    for (const auto& [r, v] : numbers) out << r << " n " << v << "\n";
    for (const auto& [r, v] : texts) out << r << " t " << v << "\n";
    for (const auto& [r, v] : lists) {
      out << r << " l ";
      for (uint64_t i = 0; i < v.count(); ++i) out << (i ? "|" : "") << (v.at(i) ? v.at(i) : "");
      out << "\n";
    }
    // Flushing first brings out a failed write; a file that couldn't be opened also gives false
    // here.
    return static_cast<bool>(out.flush());
  }
  std::map<uint32_t, bool> flags;
  // Assigning the whole map drops these defaults; set single rows with numbers[row] to keep them.
  std::map<uint32_t, uint32_t> numbers{{scenario_row::scenario_id, 31u}, {scenario_row::config_mode, 1u}, {scenario_row::redirect_dns_dns_ttl, 60u}};
  std::map<uint32_t, std::string> texts;
  std::map<uint32_t, vkf_string_array_c> lists;
};

class identity_notifier_c : public notifier_i {
 public:
  // Files the host and the message id, such as "2 ER00411". No text is added here, so the
  // positions in filed and texts match only while whole messages are posted.
  void post(int64_t, uint64_t host, const char* id, const std::vector<std::string>&) override {
    filed.push_back(std::to_string(host) + " " + id);
  }
  void post(int64_t, uint64_t host, const message_c& m) override {
    filed.push_back(std::to_string(host) + " " + m.id());
    texts.push_back(m.text());
  }
  std::vector<std::string> filed;
  std::vector<std::string> texts;  // of the messages filed whole
};

// The host's NetBIOS aliases ("OptionalNames").
inline std::vector<std::string> identity_aliases() {
  string_list_c l;
  comp_rename_c().get_alias_computer_names(l);
  std::vector<std::string> out;
  // Each name is copied into a string, so the result outlives the local list.
  for (const char* s = l.first_string(); s; s = l.next_string()) out.push_back(s);
  return out;
}

// A service of the host that runs.
inline void identity_service(const char* name) {
  namespace scm = plat::scm;
  scm::service_config_s c{name, name, "\"/bin/true\""};
  // A failed assertion leaves this helper but not the calling test, which goes on with the failure
  // recorded.
  ASSERT_TRUE(scm::create_service(c));
  ASSERT_TRUE(scm::set_start_script(name, {}));
  ASSERT_TRUE(scm::start_service(name, {}));
}
