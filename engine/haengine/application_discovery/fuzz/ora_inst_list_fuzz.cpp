// The "OraInstList" a management client sends with the multi-instance
// command: whatever the text, the reader gives records that write and read
// back to themselves, and the records past "status" only when it is set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "application_discovery/oracle_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ora_inst_list_t list = ora_discovery_n::inst_list_from_text(text.c_str());
  for (const auto& r : list)
    if (!r->status && (!r->home_path.empty() || !r->user_name.empty() || !r->password.empty())) std::abort();
  const std::string written = ora_discovery_n::inst_list_document(list);
  ora_inst_list_t again = ora_discovery_n::inst_list_from_text(written.c_str());
  if (again.size() != list.size()) std::abort();
  for (size_t i = 0; i < list.size(); ++i) {
    const ora_inst_s &a = *list[i], &b = *again[i];
    if (a.SID != b.SID || a.checked != b.checked || a.status != b.status || a.service_name != b.service_name ||
        a.password != b.password || a.oci_path != b.oci_path)
      std::abort();
  }
  return 0;
}
