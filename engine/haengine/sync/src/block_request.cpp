/*
 * Writes and reads request files made of tagged binary records. The writer opens a spool file on
 * demand, puts the header in front, appends one record per item and ends the file with a 0xFF
 * record when it is full or a 0xFE record when the request is complete, then hands its path to the
 * send callback. The reader's next takes the same layout apart field by field, so a change to a
 * record has to be made on both sides.
 */
#include "sync/block_request.h"

#include <cerrno>
#include <cstring>

#include "platform/byte_order.h"
#include "sync/bl_settings.h"
#include "sync/block_snapshot.h"
#include "sync/sync_job.h"
#include "tlog/zktr.h"
#include "utl/file.h"

namespace {

void put8(std::string& s, uint8_t v) { s.push_back(static_cast<char>(v)); }
// The length counts the ending zero, which is written too: "ab" goes out as 3 and the bytes a, b,
// 0, and an empty name as 1.
void put_name(std::string& s, const std::string& name) {
  be_n::append32(s, static_cast<uint32_t>(name.size() + 1));
  s.append(name.c_str(), name.size() + 1);
}

// One read may return less than asked for, hence the loop. The end of the file before n bytes is a
// failure like an error.
bool read_exact(FILE_c& f, void* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const int64_t r = f.read(static_cast<char*>(out) + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

// ----- writer

block_request_writer_c::block_request_writer_c(std::string spool_dir, uint32_t root, send_t send, error_t error)
    : _spool(std::move(spool_dir)), _root(root), _send_file(std::move(send)), _error(std::move(error)) {}

block_request_writer_c::~block_request_writer_c() {
  if (_file) _file->close();
}

// Does nothing while a file is open, so a new file with its own header begins only with the first
// record after a send.
bool block_request_writer_c::_open() {
  ZKTR_ENTRY("request_data_s::_open");
  if (_file && _file->is_open()) return true;
  _file = std::make_unique<FILE_c>();
  if (!block_settings_n::create_full_path_file_name(_spool.c_str(), "rqv", _path) ||
      !_file->open(_path.c_str(), "w") ||
      !from_kid_synch_data_c::save_header(*_file, from_kid_synch_data_c::kind_request, _root)) {
    if (!_open_failure_reported) {
      _open_failure_reported = true;
      ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to open file %s, error=%s, #open files=%d\n", _path.c_str(),
                 strerror(errno), 0);
      if (_error) _error("ER00033", _path);
    }
    _file->close();
    return false;
  }
  return true;
}

bool block_request_writer_c::_write(const std::string& bytes) {
  ZKTR_ENTRY("request_data_s::_write");
  if (_file->write(bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size())) return true;
  ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to write into spool file %s, err=%s", _path.c_str(), strerror(errno));
  if (_error) _error("ER00369", _path);
  _file->close();
  return false;
}

// Runs after the end record has carried the skipped counts, so these start again at zero for the
// next file, while _snapshots and _truncations run on until finish. The file is closed before the
// callback gets its path.
bool block_request_writer_c::_send() {
  _trailer.skipped_files = 0;
  _trailer.skipped_bytes = 0;
  _items = 0;
  const bool closed = _file->flush() && _file->close();
  if (!closed) {
    if (_error) _error("ER00369", _path);
    return false;
  }
  ++_sent;
  return _send_file ? _send_file(_path) : true;
}

bool block_request_writer_c::add_item(const block_request_item_s& item) {
  if (!_open()) return false;
  std::string b;
  put8(b, item.kind);
  put8(b, item.flag);
  be_n::append64(b, item.value);
  put_name(b, item.name);
  if (item.kind == block_request_item_s::k_md5) {
    put8(b, item.security_equal ? 1 : 0);
    put8(b, item.attributes_equal ? 1 : 0);
  } else if (block_request_item_s::has_second(item.kind)) {
    put_name(b, item.second);
    be_n::append32(b, item.number);
  }
  if (!_write(b)) return false;
  if (++_items < items_per_file) return true;
  std::string t;
  put8(t, 0xFF);
  be_n::append32(t, _trailer.skipped_files);
  be_n::append64(t, _trailer.skipped_bytes);
  return _write(t) && _send();
}

// Opens a file even when no item is waiting, so the 0xFE record with the totals goes out for an
// empty request too.
bool block_request_writer_c::finish() {
  if (!_open()) return false;
  std::string t;
  put8(t, 0xFE);
  be_n::append32(t, _snapshots);
  be_n::append32(t, _trailer.skipped_files);
  be_n::append64(t, _trailer.skipped_bytes);
  be_n::append32(t, _truncations);
  return _write(t) && _send();
}

// ----- reader

bool block_request_reader_c::_name(std::string& out, bool may_be_empty) {
  unsigned char b[4];
  if (!read_exact(_file, b, 4)) return false;
  const uint32_t n = be_n::get32(b);
  // Bounded before anything is allocated.
  if (n < 1 || n > file_snapshot_data_c::max_name) return false;
  out.assign(n, '\0');
  if (!read_exact(_file, out.data(), n) || out.back() != '\0') return false;
  out.pop_back();
  (void)may_be_empty;
  return true;
}

// The first byte is a tag: 0xFF ends this file, 0xFE the request, and another value is the kind of
// an item. After rec_bad_name for the first name the rest of its record is still unread, so a
// further call would not start at a record.
block_request_reader_c::rec_e block_request_reader_c::next(block_request_item_s& item,
                                                           block_request_trailer_s& trailer) {
  ZKTR_ENTRY("block_request_reader_c::next");
  unsigned char b[20];
  if (!read_exact(_file, b, 1)) return rec_broken;
  if (b[0] == 0xFF) {
    if (!read_exact(_file, b, 12)) return rec_broken;
    trailer = {};
    trailer.skipped_files = be_n::get32(b);
    trailer.skipped_bytes = be_n::get64(b + 4);
    return rec_chunk_end;
  }
  if (b[0] == 0xFE) {
    if (!read_exact(_file, b, 20)) return rec_broken;
    trailer.snapshots = be_n::get32(b);
    trailer.skipped_files = be_n::get32(b + 4);
    trailer.skipped_bytes = be_n::get64(b + 8);
    trailer.truncation_failures = be_n::get32(b + 16);
    return rec_final_end;
  }
  item = {};
  item.kind = b[0];
  if (!read_exact(_file, b, 9)) return rec_broken;
  item.flag = b[0];
  item.value = be_n::get64(b + 1);
  if (!_name(item.name, true)) return rec_broken;
  // A zero inside the name would end it early wherever it is used as a C string.
  if (item.name.find('\0') != std::string::npos || !sync_is_safe_relative_name(item.name)) {
    ZKTR_PRINT(TR_ERROR, "BlockSynch: request names an invalid name\n");
    return rec_bad_name;
  }
  if (item.kind == block_request_item_s::k_md5) {
    if (!read_exact(_file, b, 2)) return rec_broken;
    item.security_equal = b[0];
    item.attributes_equal = b[1];
  } else if (block_request_item_s::has_second(item.kind)) {
    if (!_name(item.second, true)) return rec_broken;
    if (!read_exact(_file, b, 4)) return rec_broken;
    item.number = be_n::get32(b);
    if (item.second.find('\0') != std::string::npos || !sync_is_safe_relative_name(item.second)) {
      ZKTR_PRINT(TR_ERROR, "BlockSynch: request names an invalid name\n");
      return rec_bad_name;
    }
  }
  return rec_item;
}
