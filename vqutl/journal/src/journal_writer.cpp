#include "journal/journal_writer.h"

#include <vector>

journal_writer_c::~journal_writer_c() { close(); }

bool journal_writer_c::open(const char* path, uint64_t timestamp, uint64_t flags) {
  close();
  _header = journal_header_s();
  _header.timestamp = timestamp;
  _header.flags = flags;
  if (!path || !_file.open(path, "w")) return false;
  if (!_header.write(&_file)) {
    _file.close();
    return false;
  }
  _size = journal_header_s::size_on_disk;
  return true;
}

void journal_writer_c::_adopt(journal_event_c* e) const {
  e->name_format = _header.name_format();
  e->written_on_windows = _header.is_windows();
  e->journal_timestamp = _header.timestamp;
}

bool journal_writer_c::append(journal_event_c* e) { return _append(e, false); }

bool journal_writer_c::append_undo(journal_event_c* e) { return _append(e, true); }

bool journal_writer_c::_append(journal_event_c* e, bool undo) {
  if (!e || !_file.is_open()) return false;
  _adopt(e);
  journal_event_c::event_serialized_header_c h;
  if (!e->build_record_header(h)) return false;
  if (e->data_length && !e->data) return false;
  e->offset = _size;
  if (undo) {
    // An undo record ends with 8 bytes of its own.
    if (!e->_write_undo_event(&_file, h.data(), h.size(), e->data, e->data_length)) return false;
    _size += 8;
  } else {
    if (_file.write(h.data(), h.size()) != static_cast<int64_t>(h.size())) return false;
    if (e->data_length && _file.write(e->data, e->data_length) != static_cast<int64_t>(e->data_length))
      return false;
  }
  _size += h.size() + static_cast<int64_t>(e->data_length);
  return true;
}

bool journal_writer_c::close() {
  if (!_file.is_open()) return true;
  const bool ok = _file.flush();
  return _file.close() && ok;
}
