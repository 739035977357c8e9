// The storage groups a tree selects, from any tree and any records: the
// first line holds the records ("prefix;name;guid", "|" between them), its
// first character '3' for a 2010 server (any other: 2003); the rest is the
// tree. Every name given is a record's name or, on 2010, its GUID text less
// the first character and the first '}', at most one per record and item,
// and the result says whether any was given.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "application_services/db_service_mng.h"
#include "exchange/ex2k_info.h"
#include "scenario_conf/db_conf.h"
#include "utl/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t line = input.find('\n');
  if (line == std::string::npos || line == 0 || line > 4096) return 0;
  ex2k_ad_info_c info;
  const bool v2010 = input[0] == '3';
  info.serial_number = v2010 ? "Version 14.2 (Build 247.5)" : "Version 6.5 (Build 7638.2)";
  std::vector<std::string> allowed;
  for (size_t at = 1; at <= line && info.storage_groups.size() < 64;) {
    const size_t bar = std::min(input.find('|', at), line);
    const std::string record = input.substr(at, bar - at);
    at = bar + 1;
    const size_t a = record.find(';'), b = a == std::string::npos ? a : record.find(';', a + 1);
    if (b == std::string::npos) continue;
    auto g = std::make_unique<ex2k_storage_group_c>();
    g->base_name = record.substr(0, a);
    g->cn_name = record.substr(a + 1, b - a - 1);
    g->guid = record.substr(b + 1);
    allowed.push_back(g->cn_name);
    if (g->guid.size() > 2) {
      std::string bare = g->guid.substr(1);
      if (const size_t close = bare.find('}'); close != std::string::npos) bare.erase(close, 1);
      allowed.push_back(bare);
    }
    info.storage_groups.emplace_back(g->base_name, std::move(g));
  }
  utl_stream_c text;
  text << input.substr(line + 1).c_str();
  db_conf_c tree;
  if (!tree.load_from_text(text)) return 0;
  std::vector<std::string> out;
  const bool found = db_service_mng_c::_make_ex2k_sg_names_list_by_dbtree(out, info, &tree);
  if (found != !out.empty()) std::abort();
  size_t items = 0;
  const xml_item_c* root = tree.tree().root();
  for (const generic_node_c* n = root; n; n = generic_links_n::next_in_order(n, false, root)) ++items;
  if (out.size() > items * info.storage_groups.size()) std::abort();
  for (const std::string& o : out)
    if (std::find(allowed.begin(), allowed.end(), o) == allowed.end()) std::abort();
  return 0;
}
