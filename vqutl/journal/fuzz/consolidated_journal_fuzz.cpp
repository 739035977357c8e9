// Consolidated journal maps as a replica receives them (one more journal of
// header flags 0x1C, data read from the master's snapshot), read record by
// record through the journal reader.
#include <cstdint>
#include <string>

#include "fuzz_root.h"
#include "journal/journal_event.h"
#include "journal/journal_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = journal_fuzz_root("cjournalfuzz");
  journal_fuzz_put(root + "/drives/C/c.jnl", data, size);
  standard_journal_reader_c r("C:/c.jnl");
  if (r.state() == 2) return 0;
  int guard = 0;
  while (journal_event_c* e = r.read_event_header_and_data()) {
    std::string seen = e->get_name();
    if (const char* second = e->get_second_name()) seen += second;
    if (e->data && e->data_length) {
      volatile unsigned char sink = e->data[e->data_length - 1];
      (void)sink;
    }
    if (++guard > 100000) std::abort();
  }
  return 0;
}
