#include "utl/fs_serial_data.h"

#include <cstring>

#include "platform/last_error.h"
#include "tlog/zktr.h"
#include "utl/file.h"

file_serial_data_c::file_serial_data_c(uint64_t slot_count) : _wanted_slots(slot_count) { bad = true; }

file_serial_data_c::~file_serial_data_c() {
  ZKTR_ENTRY("file_serial_data_c::~file_serial_data_c");
  _release_file();
  _resize_ring(0);
}

void file_serial_data_c::_release_file() {
  if (_name.is_not_empty()) delete _file;
  _file = nullptr;
  _name.truncate(0);
  bad = true;
}

void file_serial_data_c::_resize_ring(uint64_t count) {
  if (count == _slot_count && (_slots || count == 0)) return;
  for (uint64_t i = 0; i < _slot_count; ++i) delete[] _slots[i].buffer;
  delete[] _slots;
  _slots = count ? new slot_s[count]() : nullptr;
  _slot_count = count;
  _next_slot = 0;
}

bool file_serial_data_c::set_file_obj(FILE_c* file) {
  ZKTR_ENTRY("file_serial_data_c::set_file_obj");
  _release_file();
  if (file && file->is_open()) {
    _file = file;
  } else if (file) {
    ZKTR_PRINT(TR_ERROR, "Internal error, File %s passed to contructor should be open\n", file->name());
  }
  bad = _file == nullptr;
  return _file != nullptr;
}

bool file_serial_data_c::set_file_obj(const char* path, const char* mode) {
  ZKTR_ENTRY("file_serial_data_c::set_file_obj");
  _release_file();
  if (!path || !mode) return false;
  _name << path;
  auto* file = new FILE_c;
  if (file->open(path, mode, nullptr, 0)) {
    _file = file;
  } else {
    utl_stream_c text;
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s with mode %s, err=%s\n", _name.c_str(), mode,
               text.add_system_error_text(false, -1));
    delete file;
    _name.truncate(0);
  }
  bad = _file == nullptr;
  return _file != nullptr;
}

void file_serial_data_c::sync_file_position() {
  if (_file) _file->seek(_file->tell());
}

void file_serial_data_c::_append(const void* data, size_t n) {
  ZKTR_ENTRY("file_serial_data_c::_append");
  if (bad || !_file) return;
  plat::set_last_error(0);
  if (_file->write(data, n) == int64_t(n)) {
    position += n;
    return;
  }
  utl_stream_c text;
  ZKTR_PRINT(TR_ERROR, "Unable to write %u bytes into file %s, error=%s", unsigned(n), _file->name(),
             text.add_system_error_text(false, -1));
  bad = true;
}

bool file_serial_data_c::_extract(void* out, size_t n) {
  ZKTR_ENTRY("file_serial_data_c::_extract");
  if (bad || !_file) return false;
  const int64_t got = n ? _file->read(out, n) : 0;
  if (got == int64_t(n)) {
    position += n;
    return true;
  }
  utl_stream_c text;
  // A short read without a system error is the end of the file, not "success".
  if (got >= 0 && _file->last_error() == 0)
    text << "end of file";
  else
    text.add_system_error_text(false, int(_file->last_error()));
  ZKTR_PRINT(TR_ERROR, "Unable to read 0x%x bytes of 0x%x from file %s, error=%s\n", unsigned(n),
             unsigned(got < 0 ? 0 : got), _file->name(), text.c_str());
  bad = true;
  return false;
}

const void* file_serial_data_c::extract_sized(size_t* n) {
  ZKTR_ENTRY("file_serial_data_c::extract_sized");
  if (n) *n = 0;
  if (bad || !_file) return nullptr;
  const size_t length = extract_uint();
  if (n) *n = length;
  if (bad || length == 0) return nullptr;
  // The length comes from the file: a damaged one must not size a buffer
  // beyond what the file still holds.
  const int64_t here = _file->tell();
  const int64_t total = _file->size();
  if (here >= 0 && total >= 0 && int64_t(length) > total - here) {
    ZKTR_PRINT(TR_ERROR, "Item length %zu exceeds the %lld bytes left in %s\r\n", length,
               static_cast<long long>(total - here), _file->name());
    bad = true;
    return nullptr;
  }
  if (!_slots) _resize_ring(_wanted_slots ? _wanted_slots : 5);
  slot_s& slot = _slots[_next_slot];
  if (!slot.buffer || slot.size < length) {
    delete[] slot.buffer;
    slot.size = block * (length / block + 1);
    slot.buffer = new unsigned char[slot.size];
  }
  if (!_extract(slot.buffer, length)) return nullptr;
  _next_slot = (_next_slot + 1) % _slot_count;
  return slot.buffer;
}

void file_serial_data_c::rewind() {
  position = 0;
  bad = false;
  if (_file) _file->seek(0);
}

void file_serial_data_c::seek(size_t pos) {
  ZKTR_ENTRY("file_serial_data_c::seek");
  if (_file) _file->seek(int64_t(pos));
  position = pos;
}
