// Monitored-service entries as a scenario's "ListMonitorServices" gives them
// (one a line: name, critical, before built-in, state, split by '|'),
// switched, started, stopped and written on a host of stand-ins: a name that
// could not be a service's reaches no service call, each failure is told
// once, the list comes out as the operations leave it.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "application_db/custom_services.h"
#include "application_services/db_service_mng.h"
#include "fuzz_host_root.h"
#include "pausing_clock.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "scenario_conf/service_entry.h"
#include "utl/notify_sink.h"
#include "utl/typed_list.h"
#include "utl/xml_item.h"

namespace {

const char* const monitor_fuzz_installed[] = {"Alpha", "Beta", "Gamma"};

class monitor_fuzz_notes_c : public notifier_i {
 public:
  size_t count = 0;
  void post(int64_t, uint64_t, const char*, const std::vector<std::string>&) override { ++count; }
  void post(int64_t, uint64_t, const message_c&) override { ++count; }
};

void monitor_fuzz_host(const std::string& root) {
  plat::make_dirs(root + "/services");
  std::ofstream(root + "/services/backend") << "standin\n";
  std::ofstream(root + "/services/journal", std::ios::trunc);
  for (const char* n : monitor_fuzz_installed) {
    plat::scm::delete_service(n);
    plat::scm::service_config_s c{n, n, std::string("\"/opt/") + n + "\""};
    c.start_type = plat::scm::SERVICE_DEMAND_START;
    if (!plat::scm::create_service(c) || !plat::scm::set_start_script(n, {0, 0})) std::abort();
  }
}

bool monitor_fuzz_known(const std::string& name) {
  for (const char* n : monitor_fuzz_installed)
    if (name == n) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("monitor_services_fuzz");
  // A wait on a service moves the clock instead of waiting.
  static pausing_clock_c clock;
  static plat::clock_scope_c clock_installed(clock);
  monitor_fuzz_host(root);
  std::vector<std::unique_ptr<service_entry_s>> owned;
  ptr_list_ct<service_entry_s> list;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  for (std::string line; owned.size() < 32 && std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream parts(line);
    for (std::string p; std::getline(parts, p, '|');) f.push_back(p);
    f.resize(4);
    const unsigned char c = f[3].empty() ? '5' : static_cast<unsigned char>(f[3][0]);
    const uint32_t state = c >= '0' && c <= '9' ? uint32_t(c - '0') : uint32_t(c % 7);
    owned.push_back(std::make_unique<service_entry_s>(f[0].c_str(), f[1] == "1", 0, f[2] == "1", f[0].c_str(), state));
    list.append(owned.back().get());
  }
  monitor_fuzz_notes_c notes;
  db_service_mng_c m(nullptr, &notes);
  const size_t n = owned.size();
  for (bool group : {true, false}) {
    m.switch_to_manual(list, group, 4, 1, 1);
    m.start_services(list, group, 4, 1, 1);
    m.stop_services(list, group, 4, 1, 1);
    xml_item_c parent("List");
    m.to_xml(&parent, list);
    std::vector<rep_db_mng_n::custom_service_s> read;
    if (!rep_db_mng_n::custom_services_from_xml(parent.first_child_item(), read) || read.size() > list.num()) std::abort();
    m.switch_to_auto(list, group, 4, 1, 1);
  }
  // Per group: one switch each way, a start and a stop per entry at most.
  if (notes.count > 2 * (2 + 2 * n)) std::abort();
  if (list.num() != 0 && list.num() != n) std::abort();
  std::ifstream journal(root + "/services/journal");
  for (std::string l; std::getline(journal, l);) {
    const size_t space = l.find(' ');
    if (space == std::string::npos || !monitor_fuzz_known(l.substr(space + 1))) std::abort();
  }
  list.clear();
  return 0;
}
