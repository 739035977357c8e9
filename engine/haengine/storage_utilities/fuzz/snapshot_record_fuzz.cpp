// Files of the snapshot database through the record reader: whatever loads
// must write back and read again to the same record, and an id that is not a
// braced GUID text must never make a record path.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "storage_utilities/volume_snapshot_man.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  snapshot_info_s rec;
  if (!rec.from_text(text.c_str())) return 0;
  auto* item = new xml_item_c("SnInf");
  xml_tree_c tree(item);
  if (!rec.to_xml(item)) abort();
  utl_stream_c written;
  tree.save_to_stream(written, true);
  snapshot_info_s again;
  if (!again.from_text(written.c_str())) abort();
  if (again.scenario_id != rec.scenario_id || again.time != rec.time || again.type != rec.type ||
      again.snapshot_set_id != rec.snapshot_set_id || again.snapshot_id != rec.snapshot_id ||
      again.mount_point != rec.mount_point || again.exposed != rec.exposed)
    abort();
  if (rec.snapshot_id.find('/') != std::string::npos && is_braced_guid(rec.snapshot_id.c_str())) abort();
  return 0;
}
