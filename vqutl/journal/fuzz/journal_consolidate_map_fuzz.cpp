// Consolidated journal maps as stored in the spool: the map file is read
// back whole, then saved again.
#include <cstdint>

#include "fuzz_root.h"
#include "journal/journal_content_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = journal_fuzz_root("jcmapfuzz");
  journal_fuzz_put(root + "/drives/C/c.map", data, size);
  journal_consolidate_content_map_c map;
  if (!map.read_from_disk("C:/c.map")) return 0;
  for (content_map_entry_c* e = map.get_first_entry(); e; e = map.get_next_entry()) e->get_prefix_size();
  for (uint16_t i = 0; i < map.root_dirs().size(); ++i) map.get_root_dir(i);
  map.save_on_disk("C:/d.map");
  return 0;
}
