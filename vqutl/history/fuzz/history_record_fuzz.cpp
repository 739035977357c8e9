// One stored 45-byte record read with its message file: the first 45 bytes
// are the record, the rest the message file of its sequence. A record read
// back is written again and reads the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "../../journal/fuzz/fuzz_root.h"
#include "history/journal_mess.h"
#include "journal/history_record.h"
#include "utl/xml_item.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = journal_fuzz_root("hrecordfuzz");
  if (size < journal_history_event_c::record_size) return 0;
  plat::make_dirs(root + "/drives/C/h");
  journal_fuzz_put(root + "/drives/C/h/0.pn", data + 45, size - 45);
  message_manager_c names("C:/h");
  if (!names.open(0)) std::abort();
  std::unique_ptr<journal_history_event_c> r(new_history_event(data[0]));
  if (!r) r = std::make_unique<journal_history_event_c>();
  if (!r->read(data, &names)) return 0;
  xml_item_c item("event");
  if (!r->to_xml(&item)) std::abort();
  if (std::strlen(r->name.c_str()) > journal_mess_c::max_text) std::abort();
  history_serial_c out;
  r->serialize(out);
  if (out.overflowed()) std::abort();
  std::unique_ptr<journal_history_event_c> back(new_history_event(data[0]));
  if (!back) back = std::make_unique<journal_history_event_c>();
  history_serial_c in(out.data());
  back->unserialize(in);
  history_serial_c again;
  back->serialize(again);
  if (std::memcmp(again.data(), out.data(), journal_history_event_c::record_size) != 0) std::abort();
  return 0;
}
