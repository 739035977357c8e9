// Event items as a transaction keeps them: byte 0 the class's type code,
// the rest the item. A read item is written again and reads the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "journal/journal_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::unique_ptr<journal_event_c> e(new_journal_event(data[0]));
  if (!e) return 0;
  journal_event_item_c item(data + 1, size - 1);
  item.rewind();
  if (!e->unserialize_from_item(&item)) return 0;
  journal_event_item_c out;
  if (!e->serialize_to_item(&out)) std::abort();
  out.rewind();
  std::unique_ptr<journal_event_c> back(new_journal_event(data[0]));
  if (!back->unserialize_from_item(&out)) std::abort();
  if (back->name_length != e->name_length || back->data_length != e->data_length) std::abort();
  return 0;
}
