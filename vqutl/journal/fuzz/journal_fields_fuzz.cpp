// The type fields of a record, per name format: byte 0 the header flags
// (bits 4 and 5), byte 1 the type code, the rest what follows the fixed
// 15 bytes. A parsed event is written again and must parse the same way.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "journal/journal_event.h"
#include "journal/journal_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  journal_header_s h;
  h.flags = data[0] & 0x30;
  std::unique_ptr<journal_event_c> e(new_journal_event(data[1]));
  if (!e) return 0;
  e->type = data[1];
  e->name_format = h.name_format();
  e->written_on_windows = h.is_windows();
  e->time = 1700000000;
  size_t pos = 0;
  if (!e->_read_event_from_buffer(data + 2, size - 2, &pos)) {
    e->_failed_on_field_name();
    return 0;
  }
  if (pos > size - 2) std::abort();
  utl_stream_c line;
  e->print(line);
  journal_event_c::event_serialized_header_c rec;
  if (!e->build_record_header(rec)) return 0;
  std::unique_ptr<journal_event_c> again(new_journal_event(data[1]));
  again->type = data[1];
  again->name_format = e->name_format;
  again->written_on_windows = e->written_on_windows;
  size_t pos2 = 0;
  if (rec.size() < 15 || !again->_read_event_from_buffer(rec.data() + 15, rec.size() - 15, &pos2)) std::abort();
  if (again->name_length != e->name_length || again->event_id != e->event_id) std::abort();
  return 0;
}
