// The journal a journal map describes, read forward where it lies: each
// entry's prefix, then its range of the map's source, one after another, as
// the map's packet maker sends them. Nothing is written out, and only the
// windows the reader asks for are read from the source (skipping an event's
// data reads none of it).
//
//   map_journal_reader_c r(*map);       // a saved map's entries are read back from its file
//   while (journal_event_c* e = r.read_event_header(false)) note(e->root_index, e->get_name());
//   if (r.state() == journal_reader_c::st_failed) ...   // a source shorter than the map, a damaged map
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "journal/journal_reader.h"

class FILE_c;
class content_map_c;

class map_journal_reader_c : public standard_journal_reader_c {
 public:
  // Reads the map's entries (copies, or back from its saved file) and opens
  // its source; the map itself is only read.
  explicit map_journal_reader_c(const content_map_c& map);
  ~map_journal_reader_c() override;
  bool _init_data_provider() override;

  struct segment_s {
    int64_t at = 0;        // where it starts in the journal
    std::string prefix;    // bytes of the entry itself
    int64_t source = 0;    // then this many bytes of the source from here
    uint64_t length = 0;
  };

 private:
  std::vector<segment_s> _segments;
  std::unique_ptr<FILE_c> _source;
};
