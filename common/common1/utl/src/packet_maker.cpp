#include "utl/packet_maker.h"

#include <fcntl.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/fs.h"
#include "platform/last_error.h"
#include "tlog/zktr.h"
#include "utl/file.h"
#include "utl/file_handle.h"
#include "utl/file_prop_access.h"
#include "utl/system_text.h"

packets_maker_c::packets_maker_c(uint64_t packet_size, FILE_c* source, bool no_buffering)
    : _packet_size(packet_size), _source(source), _owns_source(source == nullptr), _no_buffering(no_buffering) {}

packets_maker_c::~packets_maker_c() {
  if (_owns_source) delete _source;
  _source = nullptr;
}

const char* packets_maker_c::get_error_text(utl_stream_c* stream) {
  if (_error_kind == err_none) {
    *stream << "No Error";
  } else if (_error_kind == err_internal) {
    *stream << "Internal error";
  } else {
    stream->add_system_error_text(true, static_cast<int>(_system_error));
  }
  return stream->c_str();
}

uint32_t packets_maker_c::get_error(uint32_t* code) {
  if (code) *code = _system_error;
  return _error_kind;
}

void packets_maker_c::set_error(uint32_t kind, uint32_t code) {
  // An internal error never hides one already recorded.
  if (kind == err_internal && _error_kind != err_none) return;
  _error_kind = kind;
  _system_error = code;
}

void packets_maker_c::set_system_error(uint32_t kind) {
  uint32_t code = plat::last_error();
  if (code == 0 || kind == err_internal) code = no_code;
  set_error(kind, code);
}

void packets_maker_c::set_skipped_bytes(uint64_t count) { _skipped_bytes = count; }
uint64_t packets_maker_c::get_skipped_bytes() { return _skipped_bytes; }
bool packets_maker_c::is_source_open() { return _source && _source->is_open(); }

uint64_t packets_maker_c::get_source_size() {
  if (!_source) return 0;
  const int64_t s = _source->size();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

uint64_t packets_maker_c::get_source_position() {
  if (!_source) return 0;
  const int64_t p = _source->tell();
  return p < 0 ? 0 : static_cast<uint64_t>(p);
}

bool packets_maker_c::is_cont_map_packets() { return false; }
void packets_maker_c::finish_write() {}

bool packets_maker_c::close_source() {
  if (!_source) return true;
  bool result = true;
  if (_source->is_open()) {
    _saved_position = _source->tell();
    std::string name;
    if (_read_only_cleared) name = _source->name();
    result = _source->close();
    if (_owns_source) delete _source;
    _source = nullptr;
    if (_read_only_cleared && !name.empty()) {
      file_prop_access_c access;
      access.remove_write_attrib(name.c_str(), nullptr);
    }
    _read_only_cleared = false;
  } else {
    if (_owns_source) delete _source;
  }
  _source = nullptr;
  return result;
}

bool packets_maker_c::reopen_source_for_write(const char* path) {
  ZKTR_ENTRY("packets_maker_c::reopen_source_for_write");
  // The path may be the source's own name, which close_source frees.
  const std::string kept = path ? path : "";
  close_source();
  _open_pm_file(kept.c_str(), "r+", _no_buffering);
  if (_source && _saved_position != 0) {
    _source->seek(_saved_position);
    ZKTR_PRINT(TR_DEBUG, "Reopen the file %s, and the current file position is 0x%" PRIx64 "\n", kept.c_str(),
               static_cast<uint64_t>(_saved_position));
  }
  _volume_secotr_size(true);
  return is_source_open();
}

FILE_c* packets_maker_c::get_source_file() { return _source; }
uint64_t packets_maker_c::get_packet_size() { return _packet_size; }
void packets_maker_c::set_packet_size(uint64_t size) { _packet_size = size; }
uint64_t packets_maker_c::get_buffer_length() { return _packet_size; }

uint64_t packets_maker_c::skip_packets(uint64_t) {
  _system_error = 0;
  return 0;
}

bool packets_maker_c::process_received_packet(const char*, uint64_t) { return _error_kind == err_none; }

bool packets_maker_c::mark_consistent(bool consistent) { return _source && _source->mark_consistent(consistent); }

void packets_maker_c::_open_pm_file(const char* path, const char* mode, bool no_buffering) {
  ZKTR_ENTRY("packets_maker_c::_open_pm_file");
  if (!path || !*path) {
    ZKTR_PRINT(TR_ERROR, "No name has been passed to open file\n");
    set_system_error(err_internal);
    return;
  }
  if (_owns_source) delete _source;
  _source = new FILE_c;
  _owns_source = true;
  if (std::strcmp(mode, "r") != 0) {
    file_prop_access_c access;
    _read_only_cleared = access.add_write_attrib(path, nullptr);
  }
  if (!_source->open(path, mode, nullptr, no_buffering ? uint32_t(open_no_buffering) : 0u)) {
    _read_only_cleared = false;
    set_system_error(err_open);
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s, mode%s, err=%s\n", path, mode,
               system_text(plat::last_error()).c_str());
    close_source();
  }
}

void packets_maker_c::_open_created_pm_file(zk_handle_t fd, const char* path) {
  ZKTR_ENTRY("packets_maker_c::_open_created_pm_file");
  if (_owns_source) delete _source;
  _source = new FILE_c;
  _owns_source = true;
  _read_only_cleared = false;  // a new file is not read-only
  // Written once from start to end: positioned writes of the descriptor,
  // without a stream's look and set of its offset before each packet.
  if (!_source->open_created(fd, path, "w", open_raw_handle)) {
    set_system_error(err_open);
    ZKTR_PRINT(TR_ERROR, "Unable to open created file %s, err=%s\n", path ? path : "",
               system_text(plat::last_error()).c_str());
    close_source();
  }
}

const char* packets_maker_c::_source_name() {
  if (!_source || !*_source->name()) return "UnknownFileName";
  return _source->name();
}

bool packets_maker_c::_read_file(char* buffer, uint64_t* length) {
  ZKTR_ENTRY("packets_maker_c::_read_file");
  if (*length == 0) return true;
  if (!is_source_open()) {
    set_system_error(err_internal);
    ZKTR_PRINT(TR_ERROR, "Unable to read, Source file %s is absent\n", _source_name());
    *length = 0;
    return false;
  }
  const int64_t n = _source->read(buffer, *length);
  if (n < 0) {
    plat::set_last_error(_source->last_error());
    set_system_error(err_read);
    ZKTR_PRINT(TR_ERROR, "Error %s while reading file %s at 0x%" PRIx64 " of %d\n",
               system_text(_source->last_error()).c_str(), _source_name(),
               static_cast<uint64_t>(_source->tell()), static_cast<int>(*length));
    *length = 0;
    return false;
  }
  *length = static_cast<uint64_t>(n);
  return true;
}

bool packets_maker_c::_write_to_file(const char* buffer, uint64_t length) {
  ZKTR_ENTRY("packets_maker_c::_write_to_file");
  if (length == 0) return true;
  if (!is_source_open()) {
    set_system_error(err_internal);
    ZKTR_PRINT(TR_ERROR, "Unable to write, Source file %s is absent\n", _source_name());
    return false;
  }
  _source->set_last_error(0);
  const int64_t n = _source->write(buffer, length);
  if (n < 0 || static_cast<uint64_t>(n) != length) {
    if (_source->last_error()) plat::set_last_error(_source->last_error());
    set_system_error(err_write);
    ZKTR_PRINT(TR_ERROR, "Error %s while writing (%d at 0x%" PRIx64 ") (0x%" PRIx64 ") into file %s\n",
               system_text(_source->last_error()).c_str(), static_cast<int>(length),
               static_cast<uint64_t>(_source->tell()), static_cast<uint64_t>(reinterpret_cast<uintptr_t>(_source)),
               _source_name());
    return false;
  }
  return true;
}

uint32_t packets_maker_c::_volume_secotr_size(bool refresh) {
  if (_source && (_sector_size == 0 || refresh)) {
    _sector_size = _source->sector_size();
    if (_sector_size == 0) _sector_size = 512;
  }
  return _sector_size;
}

bool packets_maker_c::_is_valid_address_for_direct_io(const void* buffer, uint64_t length) {
  if (_sector_size == 0) _volume_secotr_size(false);
  if (_sector_size == 0) return false;
  return reinterpret_cast<uintptr_t>(buffer) % _sector_size == 0 && length % _sector_size == 0;
}

// --- whole files ---

regular_packets_maker_c::regular_packets_maker_c(FILE_c* source, uint64_t packet_size, bool no_buffering)
    : packets_maker_c(packet_size, source, no_buffering) {}

regular_packets_maker_c::regular_packets_maker_c(const char* path, uint64_t packet_size, bool for_reading,
                                                 int64_t expected_size, bool no_buffering)
    : packets_maker_c(packet_size, nullptr, no_buffering), _expected_size(expected_size) {
  _open_pm_file(path, for_reading ? "r" : "w", no_buffering && !for_reading);
  if (!for_reading) _presize();
}

regular_packets_maker_c::regular_packets_maker_c(zk_handle_t fd, const char* path, uint64_t packet_size,
                                                 int64_t expected_size, bool over_old)
    : packets_maker_c(packet_size, nullptr, false), _expected_size(expected_size), _over_old(over_old) {
  _open_created_pm_file(fd, path);
  _presize();
}

void regular_packets_maker_c::_presize() {
  if (!is_source_open() || _expected_size <= 0) return;
  // The blocks are allocated at once: the writes then fill them instead of
  // reserving each page, and the write-back allocates nothing. The length
  // stays what was written, so a file cut short (the process killed) never
  // has the whole file's size and passes for it; a file system without the
  // allocation gets nothing ahead.
  const zk_handle_t fd = _source->get_file_handle();
  if (fd != zk_invalid_handle)
    (void)plat::fs().fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(_expected_size));
  _source->seek(0);
}

bool regular_packets_maker_c::get_next_packet(char* buffer, uint64_t* length, bool* last, uint32_t* count,
                                              uint64_t* consumed) {
  ZKTR_ENTRY("regular_packets_maker_c::get_next_packet");
  *count = 0;
  if (!buffer || *length < _packet_size) {
    set_system_error(err_internal);
    ZKTR_PRINT(TR_ERROR, "Unable to prepare packets for regular file %s, no buffer space\n", _source_name());
    return false;
  }
  *length = _packet_size;
  const bool ok = _read_file(buffer, length);
  if (ok) {
    *last = *length < _packet_size;
    *count = 1;
  } else {
    *length = 0;
  }
  *consumed = *length;
  return ok;
}

uint64_t regular_packets_maker_c::skip_packets(uint64_t count) {
  ZKTR_ENTRY("regular_packets_maker_c::skip_packets");
  const uint64_t offset = count * _packet_size;
  // An offset beyond what a file position can hold is a seek failure.
  const bool overflow = _packet_size != 0 && (offset / _packet_size != count || offset > INT64_MAX);
  if (!_source || overflow || !_source->seek(static_cast<int64_t>(offset))) {
    set_system_error(err_seek);
    ZKTR_PRINT(TR_ERROR, "Error %s while seeking file %s for size=%" PRIu64 "\n",
               system_text(plat::last_error()).c_str(), _source_name(), offset);
    return 0;
  }
  return offset;
}

bool regular_packets_maker_c::process_received_packet(const char* buffer, uint64_t length) {
  ZKTR_ENTRY("regular_packets_maker_c::process_received_packet");
  if (_no_buffering && !_is_valid_address_for_direct_io(buffer, length)) {
    ZKTR_PRINT(TR_DEBUG, "reopen file without no-buffering flag, buff: 0x%p, len: 0x%x\n",
               static_cast<const void*>(buffer), static_cast<unsigned>(length));
    _no_buffering = false;
    char* copy = _source ? ::strdup(_source->name()) : nullptr;
    if (!copy) {
      ZKTR_PRINT(TR_ERROR, "failed to strdup\n");
      return false;
    }
    if (!reopen_source_for_write(copy)) ZKTR_PRINT(TR_ERROR, "failed to reopen file: %s\n", copy);
    std::free(copy);
  }
  if (buffer && length > 0) return _write_to_file(buffer, length);
  set_system_error(err_internal);
  ZKTR_PRINT(TR_ERROR, "Unable to prepare packets for regular file %s, no buffer space\n", _source_name());
  return false;
}

void regular_packets_maker_c::finish_write() {
  if (!_source) return;
  // A stream's buffer goes out; a descriptor written directly holds none (its
  // flush would be a sync, which the receiver does or leaves to its own flush).
  if (!(_source->open_flags() & open_raw_handle)) _source->flush();
  // Cut where the data ended: that also gives back the blocks allocated
  // beyond it, and what a file written over held beyond its new data.
  const int64_t pos = _source->tell();
  if (pos >= 0 && (pos < _expected_size || _over_old)) _source->truncate(static_cast<uint64_t>(pos));
}

// --- creators ---

void packets_maker_creator_c::set_file_name(const char*) {}

regular_packets_maker_creator1_c::regular_packets_maker_creator1_c(const char* path, bool for_reading,
                                                                   int64_t expected_size, bool no_buffering)
    : _for_reading(for_reading), _expected_size(expected_size), _no_buffering(no_buffering) {
  if (path) _file_name << path;
}

base_packets_maker_c* regular_packets_maker_creator1_c::create_packets_maker(uint64_t packet_size) {
  return new (std::nothrow)
      regular_packets_maker_c(_file_name.c_str(), packet_size, _for_reading, _expected_size, _no_buffering);
}

void regular_packets_maker_creator1_c::set_file_name(const char* path) {
  _file_name = utl_stream_c();
  if (path) _file_name << path;
}

regular_packets_maker_creator2_c::regular_packets_maker_creator2_c(FILE_c* source, bool no_buffering)
    : _source(source), _no_buffering(no_buffering) {}

base_packets_maker_c* regular_packets_maker_creator2_c::create_packets_maker(uint64_t packet_size) {
  return new (std::nothrow) regular_packets_maker_c(_source, packet_size, _no_buffering);
}
