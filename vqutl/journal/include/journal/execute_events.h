// Executed-events records: a file of event ids, each 8 bytes big-endian, no
// header and no count; the end of the file ends the list. A rewind by list
// reads the ids back in order and hands each to a journal reader as filter.
//
//   write_execute_events_c w;
//   w._init("C:/undo/ids", false);      // emptied
//   w._write_id(42);
//   read_execute_events_c r;
//   r._init("C:/undo/ids", true);
//   for (uint64_t id = r.read_next(); id != 0; id = r.read_next()) ...
#pragma once
#include <cstdint>
#include <string>

#include "utl/file.h"

class execute_events_c {
 public:
  execute_events_c() = default;
  execute_events_c(const execute_events_c&) = delete;
  execute_events_c& operator=(const execute_events_c&) = delete;
  virtual ~execute_events_c();

  // "r" for reading, else "w" (an existing file is emptied).
  bool _init(const char* file_name, bool for_reading);
  // False at the end of the file or on a partial id; *id is then 0.
  bool _read_id(uint64_t* id);
  bool _write_id(uint64_t id);
  const char* file_name() const { return _file_name.c_str(); }

 protected:
  std::string _file_name;
  FILE_c _file;
};

class read_execute_events_c : public execute_events_c {
 public:
  // The next id, 0 at the end of the list.
  uint64_t read_next();
  uint64_t last_id() const { return _last_id; }

 private:
  uint64_t _last_id = 0;
};

class write_execute_events_c : public execute_events_c {};
