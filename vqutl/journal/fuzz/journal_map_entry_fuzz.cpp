// Entry records of journal maps: byte 0 picks plain or consolidate entries;
// the rest is a run of records. A restored entry saves to what it read.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "journal/journal_content_map.h"
#include "utl/serial_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool consolidate = data[0] & 1;
  base_serial_data_c in(data + 1, size - 1);
  in.rewind();
  for (int i = 0; i < 64 && !in.is_bad() && in.get_position() < in.get_size(); ++i) {
    std::unique_ptr<journal_content_map_entry_c> e(consolidate ? new journal_consolidate_content_map_entry_c
                                                               : new journal_content_map_entry_c);
    if (!e->restore_self(&in)) break;
    base_serial_data_c out;
    if (!e->save_self(&out)) std::abort();
    out.rewind();
    std::unique_ptr<journal_content_map_entry_c> back(consolidate ? new journal_consolidate_content_map_entry_c
                                                                  : new journal_content_map_entry_c);
    if (!back->restore_self(&out) || back->get_prefix_size() != e->get_prefix_size()) std::abort();
  }
  return 0;
}
