// "<key>.dat" and the layout package come from another host: any bytes read
// into the head record without harm, and what was read writes a record that
// reads back to the same bytes.
#include <cstdint>

#include "full_system/p2v_common_def.h"
#include "record_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2v::p2v_disks_info back;
  if (!record_round_trip(data, size, &back)) return 0;
  // The store's queries over what was read.
  back.get_snapshot_list();
  back.has_disks_info();
  p2v::vvolume_info v;
  back.find_volume_info(u"", u"c", v);
  p2v::p2v_disks_info converted;
  p2v::p2v_disks_info::convert_dynamic_disks_info_to_basic(back, converted);
  return 0;
}
