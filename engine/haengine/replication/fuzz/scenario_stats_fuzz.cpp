// A scenario statistics document as another engine or the statistics cache
// hands it over: read by the constructor from XML and by from_xml, written
// back, read again and compared, with its journal, synchronisation (either
// progress form) and per-replica children.
#include <cstdint>
#include <string>

#include "replication/scenario_stats.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_ct<xml_item_c> tree;
  if (!tree.load_from_str(text.c_str()) || !tree.root()) return 0;
  xml_item_c* item = tree.root();
  scenario_stats_c built(item);
  scenario_stats_c read(built.scenario_id(), built.host_index());
  if (!read.from_xml(item)) return 0;
  xml_item_c written("Stats");
  read.to_xml(&written);
  scenario_stats_c again(read.scenario_id(), read.host_index());
  again.from_xml(&written);
  again.is_equal(&read, false);
  scenario_stats_c copied(0, 0);
  copied.copy(&read);
  return 0;
}
