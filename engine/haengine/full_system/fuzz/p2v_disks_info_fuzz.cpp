// "<key>.dat" and the layout package come from another host: any bytes read
// into the head record without harm, and what was read writes a record that
// reads back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "full_system/p2v_common_def.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  p2v::p2v_disks_info info;
  size_t pos = 0;
  if (!info.deserialize(in, pos)) return 0;
  std::string once;
  info.serialize(once);
  p2v::p2v_disks_info back;
  pos = 0;
  if (!back.deserialize(once, pos) || pos != once.size()) std::abort();
  std::string twice;
  back.serialize(twice);
  if (twice != once) std::abort();
  // The store's queries over what was read.
  back.get_snapshot_list();
  back.has_disks_info();
  p2v::vvolume_info v;
  back.find_volume_info(u"", u"c", v);
  p2v::p2v_disks_info converted;
  p2v::p2v_disks_info::convert_dynamic_disks_info_to_basic(back, converted);
  return 0;
}
