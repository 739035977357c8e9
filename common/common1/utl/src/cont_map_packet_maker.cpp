#include "utl/cont_map_packet_maker.h"

#include <algorithm>
#include <cinttypes>
#include <new>
#include <string>
#include <vector>

#include "tlog/zktr.h"
#include "utl/content_map.h"
#include "utl/file.h"

base_packets_maker_c* content_map_c::create_packets_maker(content_map_c* map, uint64_t packet_size,
                                                          bool map_reads_source) {
  return new (std::nothrow) cont_map_packets_maker_c(map, packet_size, map_reads_source);
}

cont_map_packets_maker_c::cont_map_packets_maker_c(content_map_c* map, uint64_t packet_size, bool map_reads_source)
    : packets_maker_c(packet_size, nullptr, false), _map(map) {
  ZKTR_ENTRY("cont_map_packets_maker_c::cont_map_packets_maker_c");
  if (!map) {
    ZKTR_PRINT(TR_ERROR, "Unable to open Source ContentMapFile, Source Object is missing\n");
    set_error(err_internal, no_code);
    return;
  }
  if (!map_reads_source) {
    if (!map->source_name().is_not_empty()) {
      ZKTR_PRINT(TR_ERROR, "Unable to open Source ContentMapFile, Source Filename is missing\n");
      set_error(err_internal, no_code);
      return;
    }
    _open_pm_file(map->source_name().c_str(), "r+", false);
  }
  if (content_map_entry_c* first = map->get_first_entry()) {
    _prefix_length = first->get_max_prefix_size();
  } else if (content_map_entry_c* scratch = map->get_empty_entry(false)) {
    _prefix_length = scratch->get_max_prefix_size();
    delete scratch;
  }
}

cont_map_packets_maker_c::~cont_map_packets_maker_c() {
  close_source();
  delete _received_entry;
}

const char* cont_map_packets_maker_c::_map_name() { return _map ? _map->source_name().c_str() : ""; }

bool cont_map_packets_maker_c::is_source_open() {
  if (_map && _map->is_source_open()) return true;
  return packets_maker_c::is_source_open();
}

uint64_t cont_map_packets_maker_c::get_source_size() { return _map ? _map->get_transfer_size() : 0; }
bool cont_map_packets_maker_c::is_cont_map_packets() { return true; }

uint64_t cont_map_packets_maker_c::get_buffer_length() {
  return (_map ? _map->get_header_size() : 0) + _prefix_length + _packet_size;
}

void cont_map_packets_maker_c::finish_write() {
  if (!_map || !_source) return;
  if (_map->has_target_size() && _map->get_cut_at_end()) {
    _source->flush();
    const int64_t pos = _source->tell();
    if (pos >= 0 && static_cast<uint64_t>(pos) < _map->get_target_size()) _source->truncate(static_cast<uint64_t>(pos));
  }
}

bool cont_map_packets_maker_c::reopen_source_for_write(const char* path) {
  ZKTR_ENTRY("cont_map_packets_maker_c::reopen_source_for_write");
  close_source();
  if (!_map) {
    ZKTR_PRINT(TR_ERROR, "Unable to Reopen Source ContentMapFile, Source Object is missing\n");
  } else if (!_map->source_name().is_not_empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to open Source ContentMapFile, Filename is missing\n");
  } else if (path && *path && _map->source_name().compare(path, false) != 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to replace Source ContentMapFile Filename %s->%s\n", _map->source_name().c_str(), path);
  } else {
    return packets_maker_c::reopen_source_for_write(_map->source_name().c_str());
  }
  set_error(err_internal, no_code);
  return false;
}

bool cont_map_packets_maker_c::get_next_packet(char* buffer, uint64_t* length, bool* last, uint32_t* count,
                                               uint64_t* consumed) {
  ZKTR_ENTRY("cont_map_packets_maker_c::get_next_packet");
  *count = 0;
  if (!buffer || !_map || *length < get_buffer_length()) {
    set_error(err_internal, no_code);
    ZKTR_PRINT(TR_ERROR, "Unable to prepare packets for content map %s, no buffer space\n", _map_name());
    return false;
  }
  _error_kind = err_none;
  _system_error = no_code;
  *last = false;
  _bytes_in_buffer = 0;
  bool ok;
  if (_first_packet) {
    _first_packet = false;
    uint64_t n = *length;
    if (!_map->serialize_to_buffer(buffer, &n) || n > *length) {
      set_error(err_internal, no_code);
      ZKTR_PRINT(TR_ERROR, "Unable to prepare first packets for content map %s, tool small buffer space\n",
                 _map_name());
      return false;
    }
    buffer += n;
    _bytes_in_buffer += n;
    content_map_entry_c* entry = _map->get_first_entry();
    if (!entry) {
      *last = true;
      ok = true;
    } else {
      uint64_t room = *length - n;
      ok = _copy_current_entry(entry, buffer, &room, last);
    }
  } else if (_remaining != 0) {
    uint64_t room = *length;
    ok = _copy_current_entry(nullptr, buffer, &room, last);
  } else {
    content_map_entry_c* entry = _map->get_current_entry();
    if (!entry) {
      set_error(err_internal, no_code);
      ok = false;
    } else {
      uint64_t room = *length;
      ok = _copy_current_entry(entry, buffer, &room, last);
    }
  }
  if (!ok) {
    *length = 0;
    *consumed = 0;
    return false;
  }
  *length = _bytes_in_buffer;
  *count = 1;
  if (*last) _map->on_last_packet();
  *consumed = *length;
  return true;
}

bool cont_map_packets_maker_c::_copy_current_entry(content_map_entry_c* entry, char* buffer, uint64_t* room,
                                                   bool* last) {
  ZKTR_ENTRY("cont_map_packets_maker_c::_copy_current_entry");
  uint64_t wanted;
  if (entry) {
    const uint64_t prefix = entry->get_prefix_size();
    uint64_t n = *room;
    if (*room < prefix || !entry->write_prefix(buffer, &n)) {
      set_error(err_internal, no_code);
      ZKTR_PRINT(TR_ERROR, "Internal error Content Map for file %s, too small buffer length\n", _map_name());
      *room = 0;
      return false;
    }
    buffer += prefix;
    _bytes_in_buffer += prefix;
    if (entry->is_zero_range()) {
      wanted = 0;
    } else {
      wanted = entry->length;
      if (_skipping) {
        _skip_position = entry->offset;
      } else if (!_map->seek_source(entry->offset)) {
        set_system_error(err_seek);
        *room = 0;
        return false;
      }
    }
  } else {
    entry = _map->get_current_entry();
    if (!entry) {
      set_error(err_internal, no_code);
      ZKTR_PRINT(TR_ERROR, "Internal error Content Map for file %s, has no current entry\n", _map_name());
      *room = 0;
      return false;
    }
    wanted = _remaining;
  }
  const uint64_t space = _packet_size > _bytes_in_buffer ? _packet_size - _bytes_in_buffer : 0;
  const bool was_continuing = _remaining != 0;
  wanted = std::min(wanted, space);
  if (_skipping) {
    _bytes_in_buffer += wanted;
    _skip_position += static_cast<int64_t>(wanted);
  } else {
    uint64_t n = wanted;
    uint32_t code = no_code;
    const uint32_t r = _map->copy_from_file_to_buffer(buffer, &n, &code);
    if (r != 0) {
      set_error(r, code);
      *room = 0;
      return false;
    }
    _bytes_in_buffer += n;
    *last = n < wanted;
  }
  *room = _bytes_in_buffer;
  if (*last) {
    _remaining = 0;
    return true;
  }
  if (!entry->is_zero_range() && !was_continuing && entry->length > wanted) {
    _remaining = entry->length - wanted;
  } else if (!entry->is_zero_range() && _remaining > wanted) {
    _remaining -= wanted;
  } else {
    _remaining = 0;
  }
  if (_remaining == 0 && !_map->get_next_entry()) *last = true;
  return true;
}

uint64_t cont_map_packets_maker_c::skip_packets(uint64_t count) {
  ZKTR_ENTRY("cont_map_packets_maker_c::skip_packets");
  _error_kind = err_none;
  _system_error = no_code;
  if (!_map) return 0;
  std::vector<char> scratch(get_buffer_length());
  // Walks the packets without reading data. The packet that fails or is
  // flagged last is not skipped: the walk is replayed up to the packet before
  // it, so the maker stands where that packet starts and sends it again.
  auto walk = [&](uint64_t limit, uint64_t* walked) {
    _skipping = true;
    _skip_position = 0;
    _first_packet = true;
    _remaining = 0;
    uint64_t sum = 0;
    *walked = 0;
    while (*walked < limit) {
      uint64_t n = scratch.size(), consumed = 0;
      bool last = false;
      uint32_t c = 0;
      if (!get_next_packet(scratch.data(), &n, &last, &c, &consumed) || last) break;
      sum += n;
      ++*walked;
    }
    return sum;
  };
  uint64_t walked = 0;
  uint64_t sum = walk(count, &walked);
  if (walked < count) sum = walk(walked, &walked);
  if (_error_kind == err_none) _map->seek_source(_skip_position);
  _skipping = false;
  return sum;
}

bool cont_map_packets_maker_c::_zero_range(int64_t offset, uint64_t length) {
  if (!_source || !_source->seek(offset)) return false;
  static const char zeros[4096] = {};
  while (length != 0) {
    const uint64_t n = std::min<uint64_t>(length, sizeof zeros);
    if (!_write_to_file(zeros, n)) return false;
    length -= n;
  }
  return true;
}

bool cont_map_packets_maker_c::process_received_packet(const char* buffer, uint64_t length) {
  ZKTR_ENTRY("cont_map_packets_maker_c::process_received_packet");
  bool ok = _map != nullptr && buffer != nullptr;
  if (ok && _first_packet) {
    _first_packet = false;
    uint64_t n = length;
    ok = _map->unserialize_from_buffer(buffer, &n);
    if (ok) {
      buffer += n;
      length -= n;
      if (_map->has_target_size() && _source) {
        const std::string name = _source->name();
        FILE_c::truncate(name.c_str(), _map->get_target_size(), nullptr);
      }
      if (!_received_entry) _received_entry = _map->get_empty_entry(false);
      ok = _received_entry != nullptr;
    }
  }
  if (ok && !_received_entry) ok = false;
  while (ok && length > 0) {
    if (_received_entry->length == 0) {
      // A prefix must lie whole in the packet.
      const uint64_t prefix = _received_entry->get_prefix_size();
      if (length < prefix || !_received_entry->read_prefix(buffer, length)) {
        ok = false;
        break;
      }
      buffer += prefix;
      length -= prefix;
      // The peer's range must lie within the largest file we write, so the
      // file position can neither go negative nor wrap.
      const int64_t at = _received_entry->offset;
      if (at < 0 || static_cast<uint64_t>(at) > FILE_c::max_size ||
          _received_entry->length > FILE_c::max_size - static_cast<uint64_t>(at)) {
        // Refused, not failed: no system error to report (errno is whatever
        // the last call left).
        set_error(err_seek, no_code);
        ok = false;
        break;
      }
      if (_map->uses_zero_ranges() && _received_entry->is_zero_range()) {
        ZKTR_PRINT(TR_NOTE, "write sparse block, Address: %" PRIu64 "\tSize: %u\n",
                   static_cast<uint64_t>(_received_entry->offset), static_cast<unsigned>(_received_entry->length));
        if (!_zero_range(_received_entry->offset, _received_entry->length)) {
          set_error(err_write, no_code);
          ok = false;
          break;
        }
        _received_entry->length = 0;
      } else if (!_source) {
        set_error(err_seek, no_code);
        ok = false;
        break;
      } else if (!_source->seek(_received_entry->offset)) {
        set_system_error(err_seek);
        ok = false;
        break;
      }
    }
    if (length > 0) {
      const uint64_t n = std::min(length, _received_entry->length);
      if (!_write_to_file(buffer, n)) {
        ok = false;
        break;
      }
      buffer += n;
      length -= n;
      _received_entry->length -= n;
    }
  }
  if (!ok && _error_kind == err_none) set_error(err_internal, no_code);
  return ok;
}

// --- creator ---

cont_map_packets_maker_creator_c::cont_map_packets_maker_creator_c(content_map_c* map, bool map_reads_source,
                                                                   bool owns_map)
    : _map(map), _map_reads_source(map_reads_source), _owns_map(owns_map) {}

cont_map_packets_maker_creator_c::~cont_map_packets_maker_creator_c() {
  if (_owns_map) delete _map;
}

base_packets_maker_c* cont_map_packets_maker_creator_c::create_packets_maker(uint64_t packet_size) {
  return _map ? _map->create_packets_maker(_map, packet_size, _map_reads_source) : nullptr;
}

void cont_map_packets_maker_creator_c::set_file_name(const char* path) {
  if (!_map) return;
  _map->source_name() = utl_stream_c();
  if (path) _map->source_name() << path;
}
