// Writes a journal file: the 22-byte header, then one record per event.
// The change-capture daemon writes raw journals (flags 0x30) with it; the
// engine writes its own journals with flags 0x10 (Windows) or 0 (Unix).
//
//   journal_writer_c w;
//   if (!w.open("C:/raw/r1.jnl", plat::wall_now(), 0x30)) fail();
//   write_event_c e;
//   e.type = 2; e.event_id = 7; e.root_index = 3;          // volume id in raw journals
//   e.set_name("dir/file.txt");
//   e.write_offset = 0; e.time = plat::wall_now();
//   e.data = bytes; e.data_length = e.written_size = n;
//   if (!w.append(&e)) fail();       // nothing of a record that does not fit is written
//   w.close();
//
// append() fills the event's name format and Windows flag from the
// journal's flags and sets its header size; the transaction id is written
// only in Windows journals. Offsets are 64-bit: a journal may pass 2 GiB.
// A record is in the file (one positioned write, past any user-space buffer)
// when append returns; one that fails leaves nothing of itself. close() does
// not sync: the caller syncs what it must.
//
// grow_ahead(step): a record that passes the file's end also writes zeros up to
// the next multiple of step, which the next records overwrite; close() cuts
// them off. Records that start anywhere in a page otherwise leave the page
// cache a few small folios each (five for a 64 KiB record), which costs more
// than the zeros. Until close() the file is longer than its records.
#pragma once
#include <cstdint>
#include <string>

#include "journal/journal_event.h"
#include "journal/journal_header.h"
#include "utl/file.h"

class journal_writer_c {
 public:
  journal_writer_c() = default;
  journal_writer_c(const journal_writer_c&) = delete;
  journal_writer_c& operator=(const journal_writer_c&) = delete;
  ~journal_writer_c();

  // Creates (empties) the file and writes its header.
  bool open(const char* path, uint64_t timestamp, uint64_t flags);
  // Writes the journal over an existing file that holds other bytes, keeping
  // its blocks (emptying it would free them and the records allocate them
  // again): the header and records replace the old bytes from the start, and
  // close() cuts what they did not reach. Until then the file is longer than
  // its records.
  bool open_over(const char* path, uint64_t timestamp, uint64_t flags);
  // One record; false, with nothing of it written, when it does not fit a record or its write fails.
  bool append(journal_event_c* event);
  // One undo record (the record, then its length and "APOZ").
  bool append_undo(journal_event_c* event);
  bool close();
  // 0: no zeros ahead (the default).
  void grow_ahead(int64_t step) { _step = step > 0 && step <= max_step ? step : 0; }
  static constexpr int64_t max_step = int64_t(256) << 10;

  const journal_header_s& header() const { return _header; }
  int64_t size() const { return _size; }
  // The open file's descriptor (closed by close()): a caller syncs through it.
  int fd() { return static_cast<int>(_file.get_file_handle()); }

 private:
  void _adopt(journal_event_c* event) const;
  bool _append(journal_event_c* event, bool undo);
  bool _begin(uint64_t timestamp, uint64_t flags);
  FILE_c _file;
  journal_header_s _header;
  int64_t _size = 0;
  int64_t _step = 0;
  int64_t _end = 0;  // the file's, past the records while zeros wait there
};
