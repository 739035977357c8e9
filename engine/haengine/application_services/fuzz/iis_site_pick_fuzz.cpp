// The IIS sites a database tree protects, from any tree and any site ids:
// the first line holds the ids ("|" between them), the rest is the tree. The
// picks are indexes of the ids, in order, each once; an id no item of the
// tree names is picked exactly when new items are included.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "application_services/db_service_mng.h"
#include "scenario_conf/db_conf.h"
#include "utl/stream.h"

namespace {

bool iis_pick_fuzz_named(const xml_item_c* root, const std::string& id) {
  for (const generic_node_c* n = root; n; n = generic_links_n::next_in_order(n, false, root)) {
    const xml_item_c* i = static_cast<const xml_item_c*>(n);
    const char* site = db_obj_iis_site_id(i);
    if (db_obj_type(i) == DB_OBJ_DATABASE && site && id == site) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t line = input.find('\n');
  if (line == std::string::npos || line > 4096) return 0;
  std::vector<std::string> ids;
  for (size_t at = 0; at <= line;) {
    const size_t bar = std::min(input.find('|', at), line);
    ids.push_back(input.substr(at, bar - at));
    at = bar + 1;
  }
  utl_stream_c text;
  text << input.substr(line + 1).c_str();
  db_conf_c tree;
  if (!tree.load_from_text(text)) return 0;
  const std::vector<size_t> picked = db_service_mng_c::_pick_iis_sites(ids, &tree);
  for (size_t i = 0; i < picked.size(); ++i)
    if (picked[i] >= ids.size() || (i > 0 && picked[i] <= picked[i - 1])) std::abort();
  const bool include_new = tree.include_new_sql_dbs();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (iis_pick_fuzz_named(tree.tree().root(), ids[i])) continue;
    bool was_picked = false;
    for (size_t p : picked) was_picked = was_picked || p == i;
    if (was_picked != include_new) std::abort();
  }
  return 0;
}
