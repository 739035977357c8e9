// Journal files as a crash or a peer leaves them, through both readers over
// mapped windows. The first byte picks the reader and whether each event is
// marked executed; the rest is the journal.
#include <cstdint>

#include "fuzz_root.h"
#include "journal/journal_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = journal_fuzz_root("jreaderfuzz");
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  journal_fuzz_put(root + "/drives/C/j.jnl", data + 1, size - 1);
  for (int pass = 0; pass < 2; ++pass) {
    std::unique_ptr<journal_reader_c> r;
    if (mode & 1) {
      r = std::make_unique<undo_journal_reader_c>("C:/j.jnl");
    } else {
      r = std::make_unique<standard_journal_reader_c>("C:/j.jnl");
    }
    if (r->state() == 2) return 0;
    const uint64_t filter = mode >> 4;
    int guard = 0;
    while (journal_event_c* e = (mode & 4) ? r->read_event_header_and_data(&filter) : r->read_event_header_and_data()) {
      if (e->data && e->data_length) {
        volatile unsigned char sink = e->data[e->data_length - 1];
        (void)sink;
      }
      if (mode & 2) r->mark_curr_event_as_executed();
      if (++guard > 100000) std::abort();
    }
    r->all_events_executed();
  }
  return 0;
}
