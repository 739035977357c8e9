// As the reader target, through buffered 4096-byte windows.
#include <cstdint>

#include "fuzz_root.h"
#include "journal/journal_reader.h"
#include "utl/config.h"

// Stores the input after its first byte as a journal file and reads it to the end with one reader,
// touching the data of each event that has some. The buffered mode is configured once, before the
// first reader is made.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = journal_fuzz_root("jfreadfuzz");
  static const bool configured = [&root] {
    const uint8_t cfg[] = "ReadJournalByFread = True\nJournalReadingChunkLength = 4096\n";
    // The size less 1 keeps the string's terminating zero out of the file.
    journal_fuzz_put(root + "/drives/C/haengine.cfg", cfg, sizeof cfg - 1);
    static cfg_file_c file;
    if (!file.read_this((root + "/drives/C/haengine.cfg").c_str(), nullptr, true)) std::abort();
    if (!journal_reader_c::data_provider_c::read_by_fread()) std::abort();
    return true;
  }();
  (void)configured;
  if (size < 1) return 0;
  // Bit 0 picks the undo reader and bit 1 marks events executed, so 3 does both.
  const uint8_t mode = data[0];
  journal_fuzz_put(root + "/drives/C/j.jnl", data + 1, size - 1);
  std::unique_ptr<journal_reader_c> r;
  if (mode & 1) {
    r = std::make_unique<undo_journal_reader_c>("C:/j.jnl");
  } else {
    r = std::make_unique<standard_journal_reader_c>("C:/j.jnl");
  }
  if (r->state() == 2) return 0;
  int guard = 0;
  while (journal_event_c* e = r->read_event_header_and_data()) {
    if (e->data && e->data_length) {
      // Both ends: the event's length must be what the window holds.
      volatile unsigned char sink = e->data[0];
      sink = e->data[e->data_length - 1];
      (void)sink;
    }
    if (mode & 2) r->mark_curr_event_as_executed();
    // Turns a reader that never reaches its end into a crash.
    if (++guard > 100000) std::abort();
  }
  return 0;
}
