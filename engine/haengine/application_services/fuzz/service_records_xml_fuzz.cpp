// The "Services" element of the scenario list is read back at every engine
// start, whatever a crash or a hand left in it: any text reads without harm,
// every record read writes an element that reads back alike, no name that
// could not be a service's is kept, and the stored start types take only
// start types.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "application_db/custom_services.h"
#include "application_services/rep_db_services.h"
#include "fuzz_host_root.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

bool records_fuzz_name_ok(const std::string& n) {
  if (n.empty() || n.size() > 256 || n[0] == '.' || n[0] == '$') return false;
  for (char c : n)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '$')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("service_records_xml_fuzz");
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = root + "/cfg_list.xml";
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
  rep_db_mng_n::set_custom_service_list({});
  rep_db_mng_n::set_services_in_cfg(path.c_str());
  ptr_string_list_c stored;
  rep_db_mng_n::copy_custom_service_list(stored);
  for (const void* d = stored.first(); d; d = stored.next()) {
    const uint64_t v = reinterpret_cast<uintptr_t>(d);
    if (v < 2 || v > 5 || !rep_db_mng_n::is_service_name_ok(stored.get_current_name())) std::abort();
  }
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) return 0;
  const xml_item_c* services = tree.root()->child_named("Services");
  if (!services) services = tree.root();
  for (const xml_item_c* c = services->first_child_item(); c; c = c->next_sibling_item()) {
    std::unique_ptr<rep_db_mng_n::rep_serv_c> r = rep_db_mng_n::rep_serv_c::create_from_xml(c);
    if (!r) continue;
    if (r->type() >= rep_db_mng_n::app_type_limit) std::abort();
    for (const auto& s : r->services())
      if (!records_fuzz_name_ok(s.first)) std::abort();
    xml_item_c parent("Services");
    if (!r->to_xml(&parent)) std::abort();
    std::unique_ptr<rep_db_mng_n::rep_serv_c> back = rep_db_mng_n::rep_serv_c::create_from_xml(parent.first_child_item());
    if (!back || back->type() != r->type() || back->instance() != r->instance() || back->services() != r->services())
      std::abort();
  }
  return 0;
}
