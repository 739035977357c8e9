// SharePoint trees come back from the management side: any XML text. The
// tree queries answer from any root without a crash, the instance list is
// empty without the database role, and the SQL Server form of a tree holds
// only instances of its root's list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "application_discovery/moss_discovery.h"
#include "fuzz_host_root.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("moss_tree_queries_fuzz");
  (void)root;
  xml_tree_c tree;
  if (!tree.load_from_str(std::string(reinterpret_cast<const char*>(data), size).c_str())) return 0;
  const xml_item_c* r = tree.root();
  std::vector<std::string> instances;
  const bool db = moss_discovery_c::get_db_instance_list(r, &instances);
  if (db != moss_discovery_c::has_server_role(r, "DB_role")) std::abort();
  if (!db && !instances.empty()) std::abort();
  for (const std::string& i : instances)
    if (i.empty() || i.find('|') != std::string::npos) std::abort();
  (void)moss_discovery_c::is_single_server(r);
  if (moss_discovery_c::is_all_in_one_farm(r) && moss_discovery_c::is_single_server(r)) std::abort();
  (void)moss_discovery_c::is_config_db_available(r);
  xml_tree_c out;
  if (moss_discovery_c::build_sql_instance_tree(r, out)) {
    if (!out.root()) std::abort();
    size_t n = 0;
    for (const xml_item_c* c = out.root()->first_child_item(); c; c = c->next_sibling_item())
      if (c->attribute_text("type") && std::string(c->attribute_text("type")) == "dbinstance") ++n;
    if (n != instances.size()) std::abort();
  }
  return 0;
}
