// An "AllSt" answer of another engine: read by from_xml, written back, read
// again, copied and compared.
#include <cstdint>
#include <string>

#include "replication/multi_scenario_stats.h"
#include "replication/scenario_stats.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

// Takes one XML text through a round trip: tree to object, object to a new tree, that tree to a
// second object. Text that fails to parse or has no root ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_ct<xml_item_c> tree;
  if (!tree.load_from_str(text.c_str()) || !tree.root()) return 0;
  multi_scenario_stats_c read;
  read.from_xml(tree.root());
  // Looks up each entry by its own pair of ids; the result is dropped, so only a crash fails here.
  for (const auto* e = read.get_first_statistics(); e; e = read.get_next_statistics(e))
    read.find_statistics(e->stats->scenario_id(), e->stats->host_index());
  xml_item_c written("AllSt");
  read.to_xml(&written);
  multi_scenario_stats_c again;
  again.from_xml(&written);
  multi_scenario_stats_c copied;
  copied.copy(&read);
  copied.is_equal(&read, false);
  return 0;
}
