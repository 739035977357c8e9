// The cluster resources an is-alive check may leave offline, from any tree
// and any resource names: the first line holds the names ("|" between them),
// the rest is the tree. What is left is the names in order less some, none
// of which holds the name of an unselected storage group, and a second pass
// leaves it as it is.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "application_services/db_service_mng.h"
#include "scenario_conf/db_conf.h"
#include "utl/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t line = input.find('\n');
  if (line == std::string::npos || line > 4096) return 0;
  std::vector<std::string> names;
  for (size_t at = 0; at <= line;) {
    const size_t bar = std::min(input.find('|', at), line);
    names.push_back(input.substr(at, bar - at));
    at = bar + 1;
  }
  utl_stream_c text;
  text << input.substr(line + 1).c_str();
  db_conf_c tree;
  if (!tree.load_from_text(text)) return 0;
  for (bool skip_public : {false, true}) {
    std::vector<std::string> left = names;
    if (!db_service_mng_c::_filter_cluster_resources_by_dbtree(&tree, skip_public, left)) std::abort();
    size_t at = 0;
    for (const std::string& l : left) {
      while (at < names.size() && names[at] != l) ++at;
      if (at++ == names.size()) std::abort();
    }
    const xml_item_c* root = tree.tree().root();
    for (const generic_node_c* n = root; n; n = generic_links_n::next_in_order(n, false, root)) {
      const xml_item_c* i = static_cast<const xml_item_c*>(n);
      const char* group = db_obj_name(i);
      const char* checked = i->attribute_text("checked");
      if (db_obj_type(i) != DB_OBJ_EX2K_INFO_STORE || !group || !*group || !checked || !std::strcmp(checked, "True"))
        continue;
      for (const std::string& l : left)
        if (strcasestr(l.c_str(), group)) std::abort();
    }
    std::vector<std::string> again = left;
    db_service_mng_c::_filter_cluster_resources_by_dbtree(&tree, skip_public, again);
    if (again != left) std::abort();
  }
  return 0;
}
