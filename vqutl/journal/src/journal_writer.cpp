#include "journal/journal_writer.h"

#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <vector>

#include "platform/fs.h"
#include "utl/file_handle.h"

namespace {
// Read only: its pages stay the kernel's one zero page.
unsigned char zeros[journal_writer_c::max_step];
}  // namespace

journal_writer_c::~journal_writer_c() { close(); }

bool journal_writer_c::open(const char* path, uint64_t timestamp, uint64_t flags) {
  close();
  // Positioned writes past stdio: a record is in the file when append returns.
  if (!path || !_file.open(path, "w", nullptr, open_raw_handle)) return false;
  return _begin(timestamp, flags);
}

bool journal_writer_c::open_over(const char* path, uint64_t timestamp, uint64_t flags) {
  close();
  // "r+": the file as it is, neither made nor emptied.
  if (!path || !_file.open(path, "r+", nullptr, open_raw_handle | open_existing)) return false;
  struct ::stat st {};
  if (plat::fs().fstat(fd(), &st) != 0 || !S_ISREG(st.st_mode) || !_begin(timestamp, flags)) {
    _file.close();
    return false;
  }
  _end = std::max<int64_t>(_size, st.st_size);
  return true;
}

bool journal_writer_c::_begin(uint64_t timestamp, uint64_t flags) {
  _header = journal_header_s();
  _header.timestamp = timestamp;
  _header.flags = flags;
  if (!_header.write(&_file)) {
    _file.close();
    return false;
  }
  _size = _end = journal_header_s::size_on_disk;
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
  const int fd = static_cast<int>(_file.get_file_handle());
  bool written;
  if (undo) {
    // An undo record ends with 8 bytes of its own.
    _file.seek(_size);
    written = e->_write_undo_event(&_file, h.data(), h.size(), e->data, e->data_length);
  } else {
    // Header and data in one write: a write's data is the largest part of a journal.
    iovec piece[3] = {{const_cast<unsigned char*>(h.data()), h.size()}};
    int record_pieces = 1;
    if (e->data_length) piece[record_pieces++] = {const_cast<unsigned char*>(e->data), e->data_length};
    const int64_t end = _size + static_cast<int64_t>(h.size() + e->data_length);
    int64_t ahead = end;
    if (_step && end > _end) {
      ahead = (end + _step - 1) / _step * _step;
      piece[record_pieces] = {zeros, static_cast<size_t>(ahead - end)};
    }
    written = plat::write_all_at(plat::fs(), fd, piece, record_pieces + (ahead > end), _size);
    if (!written && ahead > end) {
      // No room for the zeros need not mean none for the record.
      plat::fs().ftruncate(fd, _size);
      _end = _size;
      ahead = end;
      written = plat::write_all_at(plat::fs(), fd, piece, record_pieces, _size);
    }
    if (written) _end = std::max(_end, ahead);
  }
  if (!written) {
    // What reached the file of a failed record goes, so the next one follows the last whole one.
    plat::fs().ftruncate(fd, _size);
    _end = _size;
    return false;
  }
  if (undo) _size += 8;
  _size += h.size() + static_cast<int64_t>(e->data_length);
  _end = std::max(_end, _size);
  return true;
}

// Every record is in the file already; the caller syncs it when it must.
bool journal_writer_c::close() {
  if (!_file.is_open()) return true;
  // The zeros ahead go: a reader takes the file's length for the records'.
  const bool cut = _end <= _size || plat::fs().ftruncate(fd(), _size) == 0;
  _end = _size;
  return _file.close() && cut;
}
