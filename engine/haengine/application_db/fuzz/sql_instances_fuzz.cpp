// Instance names as a host's service manager and its cluster give them: any
// bytes, one name a line (the first the clustered instance). Every entry is
// the host's name, then for a named instance '\' and the name; a name that
// holds a further '\', a control character or is too long is marked
// unusable, every other one running or not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "application_db/sqlmng.h"
#include "fuzz_host_root.h"
#include "ms_cluster/ms_cluster.h"
#include "platform/scm.h"
#include "utl/string_list.h"

namespace {

// Stands in for the cluster, so the clustered path runs without one: the network name is always
// "VS" and the instance is whatever text the input gave, empty included.
class sql_instances_fuzz_cluster_c : public ms_cluster_c {
 public:
  std::string instance;
  bool is_cluster() override { return true; }
  bool get_network_name_by_ip(const char*, std::vector<std::string>* names) override {
    names->push_back("VS");
    return true;
  }
  bool get_db_instance_name(const char*, int, std::string* out) override {
    *out = instance;
    return true;
  }
  bool is_db_online(const char*, int) override { return true; }
};

// The list carries each entry's state in its data pointer, so the pointer is compared as a number
// and never followed. The walk stops at the first null data.
void sql_instances_fuzz_check(ptr_string_list_c& list, const std::string& host) {
  ptr_string_list_iterator_c it(&list);
  for (const void* d = it.first(); d; d = it.next()) {
    const std::string name = it.current_name() ? it.current_name() : "";
    const intptr_t mark = reinterpret_cast<intptr_t>(d);
    if (name.compare(0, host.size(), host) != 0) std::abort();
    if (name.size() == host.size()) {
      if (mark == sql_mng_c::instance_unusable) std::abort();
      continue;
    }
    // The prefix matched and the lengths differ, so the name is longer than the host and this
    // index is in range.
    if (name[host.size()] != '\\') std::abort();
    const bool usable = sql_mng_c::is_usable_instance_name(name.c_str() + host.size() + 1);
    if (usable != (mark != sql_mng_c::instance_unusable)) std::abort();
    if (mark != sql_mng_c::instance_running && mark != sql_mng_c::instance_not_running &&
        mark != sql_mng_c::instance_unusable)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("sql_instances_fuzz");
  // Starting with one entry keeps lines[0] present even for empty input. Splitting stops once a
  // 16th line is opened, which therefore stays empty.
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < size && lines.size() < 16; ++i) {
    if (data[i] == '\n') lines.emplace_back();
    else lines.back() += char(data[i]);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root + "/services", ignored);
  std::filesystem::create_directories(root + "/services", ignored);
  { FILE* f = std::fopen((root + "/services/backend").c_str(), "w"); if (f) { std::fputs("standin\n", f); std::fclose(f); } }
  for (size_t i = 1; i < lines.size(); ++i) {
    // The second line only causes the default service to be created; its text is not used.
    // "A\nB\nC" gives clustered instance A, then MSSQLServer and MSSQL$C, of which only the
    // latter, at even index 2, is started.
    const std::string service = (i == 1 ? "MSSQLServer" : "MSSQL$" + lines[i]);
    if (plat::scm::create_service({service, service, "\"/opt/s\""}) && i % 2 == 0)
      plat::scm::start_service(service, {});
  }
  ptr_string_list_c plain;
  if (!sql_mng_c::get_all_sql_instances(plain, nullptr)) return 0;
  ptr_string_list_iterator_c first(&plain);
  if (!first.first()) return 0;
  std::string host = first.current_name() ? first.current_name() : "";
  // The first entry may be a named instance, so "H\X" is cut to "H"; a bare name stays whole.
  host = host.substr(0, host.find('\\'));
  sql_instances_fuzz_check(plain, host);
  sql_instances_fuzz_cluster_c cluster;
  cluster.instance = lines[0];
  ptr_string_list_c clustered;
  if (!sql_mng_c::get_all_sql_instances(clustered, "10.0.0.1", &cluster)) std::abort();
  // One entry at most, and none exactly when the input's first line is empty.
  if (clustered.num() > 1 || (clustered.num() == 0) != lines[0].empty()) std::abort();
  sql_instances_fuzz_check(clustered, "VS");
  return 0;
}
