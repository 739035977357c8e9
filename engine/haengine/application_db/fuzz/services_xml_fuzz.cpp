// The "Services" element of a scenario list, any text: what is kept could
// name a service and carries a start type, and it reads back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "application_db/custom_services.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) return 0;
  const xml_item_c* services = tree.root();
  if (!services->name() || std::strcmp(services->name(), "Services") != 0) services = services->first_child_item();
  std::vector<rep_db_mng_n::custom_service_s> read;
  if (!rep_db_mng_n::custom_services_from_xml(services, read)) {
    if (!read.empty()) std::abort();
    return 0;
  }
  if (read.size() > rep_db_mng_n::max_custom_services) std::abort();
  for (const auto& s : read)
    if (!rep_db_mng_n::is_service_name_ok(s.name) || s.start_type < 2 || s.start_type > 5) std::abort();
  xml_item_c parent("List");
  if (!rep_db_mng_n::to_xml(&parent, read)) std::abort();
  std::vector<rep_db_mng_n::custom_service_s> again;
  if (!rep_db_mng_n::custom_services_from_xml(parent.first_child_item(), again) || again != read) std::abort();
  return 0;
}
