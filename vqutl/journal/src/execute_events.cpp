/*
 * Keeps a plain file of event ids, each as 8 big-endian bytes, written and read in sequence.
 */
#include "journal/execute_events.h"

#include <cstdio>

#include "utl/byte_order.h"

execute_events_c::~execute_events_c() {
  if (_file.is_open()) _file.close();
}

// Closes any earlier file first; opening for writing empties an existing one.
bool execute_events_c::_init(const char* file_name, bool for_reading) {
  if (!file_name || !*file_name) return false;
  if (_file.is_open()) _file.close();
  _file_name = file_name;
  if (!_file.open(file_name, for_reading ? "r" : "w")) return false;
  // Must come before the first read or write on the stream.
  _file.setvbuf(_IOFBF, 1048576);
  return true;
}

bool execute_events_c::_read_id(uint64_t* id) {
  *id = 0;
  if (!_file.is_open()) return false;
  unsigned char b[8];
  // A cut-off last id counts as the end.
  if (_file.read(b, 8) != 8) return false;
  *id = be_n::get64(b);
  return true;
}

bool execute_events_c::_write_id(uint64_t id) {
  if (!_file.is_open()) return false;
  unsigned char b[8];
  be_n::put64(b, id);
  return _file.write(b, 8) == 8;
}

// Returns 0 at the end or on failure, so a stored 0 looks the same.
uint64_t read_execute_events_c::read_next() {
  if (!_read_id(&_last_id)) _last_id = 0;
  return _last_id;
}
