/*
 * Builds the list of pieces a journal transfer sends and turns a consolidated list into packets.
 * An entry pairs literal prefix bytes with a range of a source file, so a record can go out under
 * a new header while its remaining bytes come from disk. The plain map leaves that range to be
 * read from one source, whereas the consolidated map names a path per entry and keeps a table of
 * root directories that the record headers index. Entries save and restore themselves field by
 * field in a fixed order, so both sides must change together. The packets maker copies a prefix,
 * opens the named file if needed, then streams the range over as many calls as it takes.
 */
#include "journal/journal_content_map.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "authentication/security_descriptor.h"
#include "mtk/sync.h"
#include "tlog/zktr.h"
#include "utl/byte_order.h"
#include "utl/file.h"
#include "utl/serial_data.h"
#include "utl/stream.h"

// ---- entries

journal_content_map_entry_c::~journal_content_map_entry_c() { delete[] extension; }

// Splits the prefix between the inline array and a heap block: with 20 inline bytes, a prefix of
// 27 puts 20 inline and 7 in the extension. A size above both limits together is refused before
// any field changes. A zero size leaves the entry as it was.
bool journal_content_map_entry_c::_init(const void* prefix, uint64_t size) {
  if (size == 0) return true;
  if (!prefix) {
    inline_length = 0;
    return true;
  }
  if (size > inline_size + max_extension) return false;
  const auto* p = static_cast<const unsigned char*>(prefix);
  inline_length = std::min<uint64_t>(size, inline_size);
  memcpy(inline_prefix, p, inline_length);
  delete[] extension;
  extension = nullptr;
  extension_length = 0;
  has_extension = size > inline_size;
  if (has_extension) {
    extension_length = size - inline_size;
    extension = new unsigned char[extension_length];
    memcpy(extension, p + inline_size, extension_length);
  }
  return true;
}

uint64_t journal_content_map_entry_c::get_prefix_size() { return inline_length + (extension ? extension_length : 0); }

// On entry length holds the room in the buffer, on return the size needed. When the room is too
// small nothing is copied, so a caller can read the size from length and try again.
bool journal_content_map_entry_c::write_prefix(char* buffer, uint64_t* length) {
  const uint64_t need = get_prefix_size();
  if (*length < need) {
    *length = need;
    return false;
  }
  memcpy(buffer, inline_prefix, inline_length);
  if (extension) memcpy(buffer + inline_length, extension, extension_length);
  *length = need;
  return true;
}

bool journal_content_map_entry_c::read_prefix(const char* buffer, uint64_t length) { return _init(buffer, length); }

// The extension flag is written just when there are inline bytes, so an entry without a prefix is
// a zero length followed by offset and range length. restore_self takes the same branches and must
// be kept in step.
bool journal_content_map_entry_c::save_self(base_serial_data_c* data) {
  data->append_uint64(inline_length);
  if (inline_length != 0) {
    data->append_sized(inline_prefix, inline_length);
    data->append_uchar(has_extension && extension ? 1 : 0);
    if (has_extension && extension) data->append_sized(extension, extension_length);
  }
  data->append_int64(offset);
  data->append_uint(static_cast<uint32_t>(length));
  return !data->is_bad();
}

// The first number read just tells whether a prefix follows; the size of the block itself then
// replaces it as inline_length. The block size is checked against the inline array before the
// copy, since a larger block would write past its end.
bool journal_content_map_entry_c::restore_self(base_serial_data_c* data) {
  ZKTR_ENTRY("journal_content_map_entry_c::restore_self");
  inline_length = data->extract_uint64();
  if (inline_length != 0) {
    size_t n = 0;
    const void* block = data->extract_sized(&n);
    if (!block) {
      ZKTR_PRINT(TR_ERROR, "Unable to read data of size %d\n", static_cast<int>(inline_length));
      return false;
    }
    if (n > inline_size) {
      ZKTR_PRINT(TR_ERROR, "Data length %d read from source file should not greater than max buffer size %d.\n",
                 static_cast<int>(n), static_cast<int>(inline_size));
      return false;
    }
    inline_length = n;
    memcpy(inline_prefix, block, n);
    has_extension = data->extract_uchar() == 1;
    delete[] extension;
    extension = nullptr;
    extension_length = 0;
    if (has_extension) {
      // Bytes beyond the first 20 follow a full inline block only; saved
      // again, an extension behind a shorter one would be lost.
      if (inline_length != inline_size) {
        ZKTR_PRINT(TR_ERROR, "Data size %d, read from source file, didn't pass sanity test.\n", static_cast<int>(n));
        return false;
      }
      size_t m = 0;
      const void* ext = data->extract_sized(&m);
      if (!ext || m < 1 || m > max_extension) {
        // An entry missing its extension would send a record with a hole:
        // the whole map is refused instead.
        ZKTR_PRINT(TR_ERROR, "Data size %d, read from source file, didn't pass sanity test.\n", static_cast<int>(m));
        return false;
      }
      extension = new unsigned char[m];
      memcpy(extension, ext, m);
      extension_length = m;
    }
    // Stops before offset and length are taken from data that already ran out inside the prefix
    // part.
    if (data->is_bad()) return false;
  }
  offset = data->extract_int64();
  length = data->extract_uint();
  return !data->is_bad();
}

// ---- journal maps

template <class M>
content_map_c* journal_content_map_c::_reader_of(const M& map) {
  // M is the caller's own map class, so a consolidated map yields a consolidated reader with its
  // roots. Null means that the allocation or the copy of the entries failed.
  auto* reader = new (std::nothrow) M(map);
  // A saved map's entries are read back from its file by the reader itself.
  if (reader && !map._map_file_name.is_not_empty() && !reader->copy_entries_of(map)) {
    delete reader;
    return nullptr;
  }
  return reader;
}

content_map_c* journal_content_map_c::new_reader() const { return _reader_of(*this); }

content_map_entry_c* journal_content_map_c::get_empty_entry(bool) {
  return new (std::nothrow) journal_content_map_entry_c;
}

// Reports success with a length of zero: this map contributes no bytes of its own here, and its
// counterpart below consumes none.
bool journal_content_map_c::serialize_to_buffer(char*, uint64_t* length) {
  *length = 0;
  return true;
}

bool journal_content_map_c::unserialize_from_buffer(const char*, uint64_t* length) {
  *length = 0;
  return true;
}

namespace {

// A new entry holding a copy of the prefix; null when it cannot be made.
template <class Entry>
Entry* new_entry(const void* prefix, uint64_t prefix_size) {
  auto* e = new (std::nothrow) Entry;
  // _init refuses a prefix longer than the inline and extension limits together, and the half-made
  // entry is then deleted here.
  if (e && !e->_init(prefix, prefix_size)) {
    delete e;
    return nullptr;
  }
  return e;
}

}  // namespace

// The offset and length are stored unchecked against the source file. Nothing is appended when the
// prefix cannot be held, so a false result leaves the map as it was.
bool journal_content_map_c::add_map_entry(const void* prefix, uint64_t prefix_size, int64_t source_offset,
                                          uint64_t range_length) {
  auto* e = new_entry<journal_content_map_entry_c>(prefix, prefix_size);
  if (!e) return false;
  e->offset = source_offset;
  e->length = range_length;
  append_entry(e);
  return true;
}

// ---- consolidate entries and maps

bool journal_consolidate_content_map_entry_c::save_self(base_serial_data_c* data) {
  // Kind and path go in front of the base fields, and restore_self below reads them in that order.
  data->append_uchar(kind);
  data->append_string(path.c_str());
  return journal_content_map_entry_c::save_self(data);
}

bool journal_consolidate_content_map_entry_c::restore_self(base_serial_data_c* data) {
  kind = data->extract_uchar();
  const char* p = data->extract_string();
  if (!p) return false;
  path = p;
  return journal_content_map_entry_c::restore_self(data);
}

// Copies the base part and the roots but not done_event from the other map, so a reader made by
// new_reader does not signal that map's event when it is destroyed.
journal_consolidate_content_map_c::journal_consolidate_content_map_c(const journal_consolidate_content_map_c& other)
    : journal_content_map_c(other), _roots(other._roots) {}

content_map_c* journal_consolidate_content_map_c::new_reader() const { return _reader_of(*this); }

// The event is set whenever the map goes away, whether or not it was sent completely, so a waiter
// learns that the map is finished with but not how it went.
journal_consolidate_content_map_c::~journal_consolidate_content_map_c() {
  if (done_event) done_event->set();
}

bool journal_consolidate_content_map_c::serialize(base_serial_data_c* data, bool with_name) {
  if (!content_map_c::serialize(data, with_name)) return false;
  data->append_ushort(static_cast<uint16_t>(_roots.size()));
  for (const std::string& r : _roots) data->append_string(r.c_str());
  return !data->is_bad();
}

// The roots follow the base map as a 16-bit count and that many strings. Data that ends before the
// count is accepted, but a string missing after the count fails the call.
bool journal_consolidate_content_map_c::unserialize(base_serial_data_c* data, bool with_name) {
  if (!content_map_c::unserialize(data, with_name)) return false;
  const uint16_t n = data->extract_ushort();
  _roots.clear();
  if (data->is_bad()) return true;  // a map without the count has no roots
  for (uint16_t i = 0; i < n; ++i) {
    const char* r = data->extract_string();
    if (!r) return false;
    _roots.emplace_back(r);
  }
  return true;
}

content_map_entry_c* journal_consolidate_content_map_c::get_empty_entry(bool) {
  return new (std::nothrow) journal_consolidate_content_map_entry_c;
}

// The map argument is ignored: the maker works on this map, whose root table it needs.
base_packets_maker_c* journal_consolidate_content_map_c::create_packets_maker(content_map_c*, uint64_t packet_size,
                                                                              bool) {
  return new (std::nothrow) consolidate_cont_map_packets_maker_c(this, packet_size);
}

// Null for an index outside the table; the packets maker turns that into an error.
const char* journal_consolidate_content_map_c::get_root_dir(uint16_t index) {
  return index < _roots.size() ? _roots[index].c_str() : nullptr;
}

bool journal_consolidate_content_map_c::add_consolidate_entry(const void* prefix, uint64_t prefix_size,
                                                              int64_t source_offset, uint64_t range_length,
                                                              uint8_t kind, const char* path) {
  auto* e = new_entry<journal_consolidate_content_map_entry_c>(prefix, prefix_size);
  if (!e) return false;
  e->kind = kind;
  e->path = path ? path : "";
  // Kinds 2 and 8 are the ones for which the packets maker goes to the named file. For other kinds
  // offset and length are stored as zero, whatever the caller passed, and the record is its prefix
  // alone.
  const bool ranged = kind == 2 || kind == 8;
  e->offset = ranged ? source_offset : 0;
  e->length = ranged ? range_length : 0;
  append_entry(e);
  return true;
}

void journal_consolidate_content_map_c::set_root_dirs(const std::vector<std::string>& dirs) { _roots = dirs; }

// ---- sending a consolidated map

consolidate_cont_map_packets_maker_c::consolidate_cont_map_packets_maker_c(journal_consolidate_content_map_c* map,
                                                                           uint64_t packet_size)
    : cont_map_packets_maker_c(map, packet_size, true), _cmap(map) {}

// A non-null entry starts that entry; a null one goes on with the range left in _remaining by the
// call before. On the successful paths room comes back as the bytes now in the packet. A range of
// 100 bytes with space for 60 sends 60, keeps 40 in _remaining and leaves the map on the same
// entry, so the next call with null sends the 40.
bool consolidate_cont_map_packets_maker_c::_copy_current_entry(content_map_entry_c* entry, char* buffer, uint64_t* room,
                                                               bool* last) {
  ZKTR_ENTRY("consolidate_cont_map_packets_maker_c::_copy_current_entry");
  if (entry) {
    auto* ce = static_cast<journal_consolidate_content_map_entry_c*>(entry);
    const uint64_t prefix = ce->get_prefix_size();
    // A prefix is not split between packets. The map is not moved on here, so the entry stays
    // current.
    if (*room < prefix) {
      *last = true;
      *room = _bytes_in_buffer;
      return true;
    }
    uint64_t n = *room;
    if (!ce->write_prefix(buffer, &n)) {
      set_error(err_internal, no_code);
      return false;
    }
    char* placed = buffer;
    buffer += prefix;
    _bytes_in_buffer += prefix;
    if ((ce->kind == 2 || ce->kind == 8) && prefix >= 17) {
      // The prefix is a record header: type 1 byte, header size 2, data length 4 and event id 8
      // make 15, so the root index lies at bytes 15 and 16. That is why a prefix must have at
      // least 17 bytes to come this way.
      const uint16_t root = be_n::get16(reinterpret_cast<const unsigned char*>(placed) + 15);
      const char* dir = _cmap->get_root_dir(root);
      if (!dir) {
        ZKTR_PRINT(TR_ERROR, "No root directory of index %u for %s\n", root, ce->path.c_str());
        set_error(err_internal, no_code);
        return false;
      }
      utl_stream_c path;
      // Separator of this host's engine paths.
      path << dir << "/" << ce->path.c_str();
      if (ce->kind == 8) {
        uint32_t sd_length = 0;
        void* raw = security_descriptor_c::get_file_relative_SD(path.c_str(), &sd_length, 0xF);
        security_descriptor_c sd;
        if (!raw || !sd.set_values(raw, 0xF)) {
          free(raw);
          set_error(err_read, no_code);
          return false;
        }
        free(raw);
        base_serial_data_c out;
        sd.serialize(out, false);
        const uint64_t left = *room - _bytes_in_buffer;
        // The descriptor has to fit in one piece, since _remaining covers file ranges and could
        // not carry the rest of it into another packet.
        if (out.get_size() > left || out.get_size() > 0xFFFFFFFFu) {
          set_error(err_internal, no_code);
          return false;
        }
        // The descriptor is read from the file now, so its size is unknown until this point. The
        // data length field, at byte 3 after type and header size, is overwritten with the real
        // size so that the receiver reads the right number of bytes.
        be_n::put32(reinterpret_cast<unsigned char*>(placed) + 3, static_cast<uint32_t>(out.get_size()));
        memcpy(buffer, out.get_data(), out.get_size());
        _bytes_in_buffer += out.get_size();
        *room = _bytes_in_buffer;
        if (!_map->get_next_entry()) *last = true;
        return true;
      }
      // Neighbouring entries of one file reuse the open source. _open_path is cleared before
      // opening and set after success, so a failed open cannot pass for the file wanted next.
      if (!_source || !_source->is_open() || _open_path.empty() || strcasecmp(_open_path.c_str(), path.c_str()) != 0) {
        close_source();
        _open_path.clear();
        _open_pm_file(path.c_str(), "r", false);
        if (_source && _source->is_open()) {
          _open_path = path.c_str();
          _map->source_name().truncate(0);
          _map->source_name() << path.c_str();
        }
      }
      // The seek is needed even when the file was already open, because the ranges of two entries
      // need not follow each other.
      if (!_source || !_source->is_open() || !_source->seek(ce->offset)) {
        set_error(err_open, no_code);
        return false;
      }
      _remaining = ce->length;
    } else {
      _remaining = 0;
    }
  } else if (!_map->get_current_entry()) {
    *last = true;
    *room = _bytes_in_buffer;
    return true;
  }
  // Guards the unsigned subtraction: a packet already full gives zero space instead of a huge
  // number.
  const uint64_t space = _packet_size > _bytes_in_buffer ? _packet_size - _bytes_in_buffer : 0;
  uint64_t wanted = std::min(_remaining, space);
  if (wanted) {
    // While skipping, the bytes count towards the packet without being read from the file.
    if (_skipping) {
      _bytes_in_buffer += wanted;
    } else {
      uint64_t n = wanted;
      if (!_read_file(buffer, &n)) {
        *room = _bytes_in_buffer;
        return true;
      }
      _bytes_in_buffer += n;
      if (n < wanted) {
        // The file became shorter than its ranges: the transfer ends here.
        *last = true;
        _remaining = 0;
        *room = _bytes_in_buffer;
        return true;
      }
    }
    _remaining -= wanted;
  }
  // The map moves on once the whole range is out; an entry with no range reaches this in its first
  // call.
  if (_remaining == 0 && !_map->get_next_entry()) *last = true;
  *room = _bytes_in_buffer;
  return true;
}
