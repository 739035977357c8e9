// The services record's element as a master sends it: read or refused without
// a crash, and what a read record writes reads back to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_host_root.h"
#include "sharepoint_iis/sps_support.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_root("sps_services_element_fuzz");
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) return 0;
  sps_services_config_s s;
  if (!s.from_xml(static_cast<const xml_item_c*>(tree.root()))) return 0;
  if (s.osearch.ssps.size() > 1024 || s.osearch.query_components.size() > 1024) std::abort();
  xml_item_c parent("r");
  xml_item_c* e = s.to_xml(&parent, nullptr);
  if (!e) std::abort();
  sps_services_config_s back;
  if (!back.from_xml(static_cast<const xml_item_c*>(e)) || back.role_mark != s.role_mark) std::abort();
  if ((s.role_mark & 0x30) && (back.osearch.ssps != s.osearch.ssps || back.osearch.service_pwd != s.osearch.service_pwd ||
                               back.osearch.query_components.size() != s.osearch.query_components.size()))
    std::abort();
  if ((s.role_mark & 0x8) && (back.spsearch.db_server != s.spsearch.db_server ||
                              back.spsearch.cnt_db_pwd != s.spsearch.cnt_db_pwd))
    std::abort();
  return 0;
}
