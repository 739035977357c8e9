#include "utl/content_map.h"

#include <algorithm>
#include <cinttypes>
#include <string>

#include "platform/last_error.h"
#include "tlog/zktr.h"
#include "utl/basic_file.h"
#include "utl/file.h"
#include "utl/fs_serial_data.h"
#include "utl/serial_data.h"
#include "utl/system_text.h"

// --- entries ---

content_map_entry_c::~content_map_entry_c() {
  // Iteratively, so that a long chain does not recurse once per entry.
  while (next) {
    content_map_entry_c* e = next;
    next = e->next;
    e->next = nullptr;
    delete e;
  }
}

bool content_map_entry_c::save_self(base_serial_data_c* data) {
  data->append_int64(offset);
  data->append_uint(static_cast<uint32_t>(length));
  return !data->is_bad();
}

bool content_map_entry_c::restore_self(base_serial_data_c* data) {
  offset = data->extract_int64();
  length = data->extract_uint();
  return !data->is_bad();
}

bool content_map_entry_c::write_prefix(char* buffer, uint64_t* length_io) {
  buffer_serial_data_c out(buffer, static_cast<size_t>(*length_io));
  if (save_self(&out)) {
    *length_io = out.get_position();
    return true;
  }
  base_serial_data_c measure;
  save_self(&measure);
  *length_io = measure.get_size();
  return false;
}

bool content_map_entry_c::read_prefix(const char* buffer, uint64_t length_in) {
  buffer_serial_data_c in(const_cast<char*>(buffer), static_cast<size_t>(length_in));
  return restore_self(&in);
}

uint64_t content_map_entry_c::get_prefix_size() { return 12; }
uint64_t content_map_entry_c::get_max_prefix_size() { return 12; }
bool content_map_entry_c::is_prefix_size_fixed() { return true; }
bool content_map_entry_c::is_zero_range() { return false; }

// --- the map ---

content_map_c::content_map_c() = default;

content_map_c::content_map_c(const content_map_c& other)
    : _source_name(other._source_name), _map_file_name(other._map_file_name), _cut_at_end(other._cut_at_end) {}

content_map_c* content_map_c::new_reader() const { return nullptr; }

content_map_c::~content_map_c() {
  delete _first;
  _first = _cursor = nullptr;
  if (_source) _source->close();
  delete _source;
}

bool content_map_c::serialize(base_serial_data_c* data, bool with_name) {
  data->append_uint(static_cast<uint32_t>(_count));
  data->append_int64(_data_size);
  if (with_name) data->append_string(_source_name.c_str());
  return !data->is_bad();
}

bool content_map_c::unserialize(base_serial_data_c* data, bool with_name) {
  const uint32_t count = data->extract_uint();
  const int64_t size = data->extract_int64();
  if (data->is_bad()) return false;
  if (with_name) {
    const char* name = data->extract_string();
    if (!name) return false;
    _source_name = utl_stream_c();
    _source_name << name;
  }
  _count = count;
  _data_size = size;
  return true;
}

bool content_map_c::open_cm_source_file_for_read() {
  ZKTR_ENTRY("content_map_c::open_cm_source_file_for_read");
  delete _source;
  _source = nullptr;
  if (_source_name.is_not_empty()) {
    _source = new FILE_c;
    if (!_source->open(_source_name.c_str(), "r")) {
      ZKTR_PRINT(TR_ERROR, "Unable to open file %s, err=%s, #open files=%d\n", _source_name.c_str(),
                 system_text(plat::last_error()).c_str(), basic_file_c::num_open_files());
      delete _source;
      _source = nullptr;
    }
  }
  return is_source_open();
}

bool content_map_c::is_source_open() { return _source && _source->is_open(); }

void content_map_c::clear(bool keep_data_size, bool keep_source_open) {
  delete _first;
  _first = _cursor = nullptr;
  _count = 0;
  if (!keep_data_size) _data_size = 0;
  if (!keep_source_open && _source) _source->close();
}

bool content_map_c::_open_map_file(FILE_c* file, bool for_reading) {
  ZKTR_ENTRY("content_map_c::_open_map_file");
  if (!_map_file_name.is_not_empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to open ContentMapFile, Filename is missing\n");
    return false;
  }
  if (!file->open(_map_file_name.c_str(), for_reading ? "r" : "w")) {
    ZKTR_PRINT(TR_ERROR, "Unable to open ContentMapFile %s for %s, err = %s\n", _map_file_name.c_str(),
               for_reading ? "Read" : "Write", system_text(plat::last_error()).c_str());
    return false;
  }
  return true;
}

bool content_map_c::save_on_disk(const char* path) {
  ZKTR_ENTRY("content_map_c::save_on_disk");
  if (path) {
    _map_file_name = utl_stream_c();
    _map_file_name << path;
  }
  FILE_c file;
  if (!_open_map_file(&file, false)) return false;
  file_serial_data_c out;
  bool ok = out.set_file_obj(&file) && serialize(&out, true);
  for (content_map_entry_c* e = get_first_entry(); ok && e; e = get_next_entry()) ok = e->save_self(&out);
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "Unable to save ContentMap in File %s, err = %s\n", _map_file_name.c_str(),
               system_text(plat::last_error()).c_str());
  }
  return ok;
}

bool content_map_c::read_from_disk(const char* path) {
  ZKTR_ENTRY("content_map_c::read_from_disk");
  if (path && *path) {
    // The path may be this map's own name: copy it before the name is reset.
    utl_stream_c name;
    name << path;
    _map_file_name = name;
  }
  FILE_c file;
  if (!_open_map_file(&file, true)) return false;
  clear(false, false);
  file_serial_data_c in;
  bool ok = in.set_file_obj(&file) && unserialize(&in, true);
  if (ok) {
    // The count comes from the file: entries are read one by one, so a
    // forged count ends at the file's end instead of sizing anything.
    const uint64_t n = _count;
    _count = 0;
    _data_size = 0;
    for (uint64_t i = 0; i < n; ++i) {
      content_map_entry_c* e = get_empty_entry(false);
      if (!e || !e->restore_self(&in)) {
        delete e;
        ok = false;
        break;
      }
      append_entry(e);
    }
  }
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "Unable to read in ContentMapFile %s, err = %s\n", _map_file_name.c_str(),
               system_text(plat::last_error()).c_str());
  }
  return ok;
}

uint32_t content_map_c::copy_from_file_to_buffer(char* buffer, uint64_t* length, uint32_t* system_error) {
  ZKTR_ENTRY("content_map_c::copy_from_file_to_buffer");
  if (!_source) return 1;
  if (*length == 0) return 0;
  if (!_source->is_open()) {
    ZKTR_PRINT(TR_ERROR, "Unable to read, Source file %s is absent\n", _source_name.c_str());
    *length = 0;
    return 1;
  }
  const int64_t n = _source->read(buffer, *length);
  if (n < 0) {
    if (system_error) *system_error = _source->last_error();
    ZKTR_PRINT(TR_ERROR, "Error %s while reading file %s at 0x%" PRIx64 " of %d\n",
               system_text(_source->last_error()).c_str(), _source_name.c_str(),
               static_cast<uint64_t>(_source->tell()), static_cast<int>(*length));
    *length = 0;
    return 3;
  }
  *length = static_cast<uint64_t>(n);
  return 0;
}

bool content_map_c::seek_source(int64_t offset) { return _source && _source->seek(offset); }
bool content_map_c::is_bd_map() { return false; }

uint64_t content_map_c::get_transfer_size() {
  const uint64_t data = static_cast<uint64_t>(_data_size);
  if (!_first) return data;
  if (_first->is_prefix_size_fixed()) return data + _count * _first->get_prefix_size();
  uint64_t total = data;
  for (content_map_entry_c* e = get_first_entry(); e; e = get_next_entry()) total += e->get_prefix_size();
  return total;
}

void content_map_c::on_last_packet() {}
bool content_map_c::uses_zero_ranges() { return false; }

void content_map_c::append_entry(content_map_entry_c* entry) {
  if (!_first) {
    _first = entry;
  } else {
    content_map_entry_c* last = _cursor ? _cursor : _first;
    while (last->next) last = last->next;
    last->next = entry;
  }
  entry->next = nullptr;
  ++_count;
  _cursor = entry;
  if (!entry->is_zero_range()) _data_size += static_cast<int64_t>(entry->length);
}

bool content_map_c::copy_entries_of(const content_map_c& other) {
  for (content_map_entry_c* e = other._first; e; e = e->next) {
    base_serial_data_c saved;
    if (!e->save_self(&saved)) return false;
    base_serial_data_c in(saved.get_data(), saved.get_size());
    in.rewind();
    content_map_entry_c* copy = get_empty_entry(e->is_zero_range());
    if (!copy || !copy->restore_self(&in)) {
      delete copy;
      return false;
    }
    append_entry(copy);
  }
  return true;
}

void content_map_c::add_entry(int64_t offset, uint64_t length) {
  content_map_entry_c* e = get_empty_entry(false);
  if (!e) return;
  e->offset = offset;
  e->length = length;
  append_entry(e);
}

void content_map_c::add_range(int64_t offset, uint64_t length, uint64_t alignment, bool zero_range) {
  // Compared unsigned: a length with the top bit set is split too, not cut to
  // its low 32 bits.
  if (length < max_entry_length) {
    content_map_entry_c* e = get_empty_entry(zero_range);
    if (!e) return;
    e->offset = offset;
    e->length = length;
    append_entry(e);
    return;
  }
  uint64_t piece = alignment < max_entry_length ? max_entry_length - alignment : 0;
  if (alignment != 0) piece -= piece % alignment;
  // An alignment that leaves no room would never end the loop.
  if (piece == 0) piece = max_entry_length;
  while (length != 0) {
    content_map_entry_c* e = get_empty_entry(zero_range);
    if (!e) return;
    e->offset = offset;
    e->length = piece;
    append_entry(e);
    length -= piece;
    offset += static_cast<int64_t>(piece);
    piece = std::min(piece, length);
  }
}

content_map_entry_c* content_map_c::get_first_entry() { return _cursor = _first; }

content_map_entry_c* content_map_c::get_next_entry() {
  if (_cursor) _cursor = _cursor->next;
  return _cursor;
}

content_map_entry_c* content_map_c::get_current_entry() { return _cursor; }

content_map_entry_c* content_map_c::get_entry_after(content_map_entry_c* entry) {
  return entry ? entry->next : nullptr;
}

bool content_map_c::remove_range(content_map_entry_c* entry, int64_t offset, uint64_t length) {
  _cursor = entry;
  if (!entry) return length == 0;
  for (;;) {
    if (length == 0) return true;
    if (entry->offset > offset) return false;
    const int64_t entry_end = entry->offset + static_cast<int64_t>(entry->length);
    if (entry_end <= offset) {
      entry = _cursor = entry->next;
      if (!entry) return length == 0;
      continue;
    }
    const uint64_t removed = static_cast<uint64_t>(entry_end - offset);
    const int64_t end = offset + static_cast<int64_t>(length);
    if (end < entry_end) {
      content_map_entry_c* tail = get_empty_entry(false);
      if (!tail) return false;
      tail->offset = end;
      tail->length = static_cast<uint64_t>(entry_end - end);
      entry->length = static_cast<uint64_t>(offset - entry->offset);
      tail->next = entry->next;
      entry->next = tail;
      ++_count;
      _cursor = tail;
      _data_size -= static_cast<int64_t>(removed);
      if (!tail->is_zero_range()) _data_size += static_cast<int64_t>(tail->length);
      return true;
    }
    entry->length = static_cast<uint64_t>(offset - entry->offset);
    _data_size -= static_cast<int64_t>(removed);
    length -= removed;
    offset = entry_end;
    entry = _cursor = entry->next;
    if (!entry) return length == 0;
  }
}

bool content_map_c::get_cut_at_end() { return _cut_at_end; }
void content_map_c::set_cut_at_end(bool flag) { _cut_at_end = flag; }

bool content_map_c::serialize_to_buffer(char* buffer, uint64_t* length) {
  buffer_serial_data_c out(buffer, static_cast<size_t>(*length));
  if (buffer && serialize(&out, false)) {
    *length = out.get_position();
    return true;
  }
  base_serial_data_c measure;
  serialize(&measure, false);
  *length = measure.get_size();
  return false;
}

bool content_map_c::unserialize_from_buffer(const char* buffer, uint64_t* length) {
  buffer_serial_data_c in(const_cast<char*>(buffer), static_cast<size_t>(*length));
  if (buffer && unserialize(&in, false)) {
    *length = in.get_position();
    return true;
  }
  *length = 0;
  return false;
}

bool content_map_c::has_target_size() { return false; }
uint64_t content_map_c::get_target_size() { return 0; }
uint64_t content_map_c::get_header_size() { return 12; }

uint64_t content_map_c::packet_count(uint64_t packet_size) const {
  if (packet_size == 0) return 0;
  const uint64_t data = _data_size < 0 ? 0 : static_cast<uint64_t>(_data_size);
  return (data + packet_size - 1) / packet_size;
}
