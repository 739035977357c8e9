// The application service manager's lists built from any database tree on a
// host of stand-ins, for every application type: each entry could name a
// service and carries a value of the list's kind.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "application_db/custom_services.h"
#include "application_services/db_service_mng.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "scenario_conf/db_conf.h"
#include "utl/string_list.h"

namespace {

// Puts the services the lists can find on the fuzz host: a default and a named SQL Server
// instance, an Oracle instance, IIS and others, with start types 2, 3 and 4 mixed so that
// automatic, manual and disabled services all occur.
void service_lists_fuzz_host(const std::string& root) {
  plat::make_dirs(root + "/services");
  std::ofstream(root + "/services/backend") << "standin\n";
  const struct {
    const char* name;
    uint32_t start_type;
  } installed[] = {{"MSSQLServer", 2},  {"SQLServerAgent", 3}, {"MSSQL$SALES", 2}, {"msftesql$SALES", 4},
                   {"OracleServiceORCL", 2}, {"OracleJobSchedulerORCL", 4}, {"IISADMIN", 2}, {"W3SVC", 3},
                   {"ReportServer$SALES", 2}, {"vmms", 2}, {"SPTimerV4", 2}, {"vpxd", 2}};
  for (const auto& s : installed) {
    plat::scm::service_config_s c{s.name, s.name, std::string("\"/opt/") + s.name + "\""};
    c.start_type = s.start_type;
    plat::scm::create_service(c);
  }
  // Both stored start types differ from the installed ones: SQLServerAgent is installed with 3 and
  // stored with 2, W3SVC is installed with 3 and stored with 4.
  rep_db_mng_n::set_custom_service_list({{"SQLServerAgent", 2}, {"W3SVC", 4}});
}

// first() and next() move the list's own cursor, which get_current_name() reads, so the name has
// to be taken before the next step.
void service_lists_fuzz_check(ptr_string_list_c& list, bool reported) {
  for (const void* d = list.first(); d; d = list.next()) {
    const char* name = list.get_current_name();
    const uint64_t v = db_service_mng_c::value_of(d);
    if (!name || !rep_db_mng_n::is_service_name_ok(name)) std::abort();
    // The two kinds of list share no value: a 2 passes in an autorun list but aborts in a reported
    // one, and 254 does the reverse.
    if (reported ? (v != 254 && v != 255) : (v < 2 || v > 5)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("service_lists_fuzz");
  // The comma expression runs the setup once per process, at the first input; it needs root, so it
  // stands after it. Later inputs meet the same services.
  static const bool made = (service_lists_fuzz_host(root), true);
  (void)made;
  utl_stream_c text;
  // c_str() ends the text at the first zero byte, so input after one never reaches the tree.
  text << std::string(reinterpret_cast<const char*>(data), size).c_str();
  db_conf_c tree;
  if (!tree.load_from_text(text)) return 0;
  db_service_mng_c m;
  // One manager and one tree serve all fourteen types in turn, so anything a call leaves in them
  // is met by the next; the two lists are new for each type.
  for (int32_t type = 0; type <= 13; ++type) {
    ptr_string_list_c autorun;
    m.get_autorun_service_list(type, &tree, autorun);
    service_lists_fuzz_check(autorun, false);
    ptr_string_list_c reported;
    m.get_application_services(type, &tree, reported);
    service_lists_fuzz_check(reported, true);
  }
  return 0;
}
