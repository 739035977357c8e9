/*
 * Parses, builds, copies and re-targets journal records, and tells observers about them. A record
 * is a fixed header, an optional root and name part, fields of the event type and then data; the
 * base class handles the common parts and calls virtual hooks for the rest. Numbers in the record
 * header are big-endian, and the same name_format and written_on_windows values must hold for
 * parsing and building, since they decide which fields exist. Re-targeting leaves the record on
 * disk alone: it adds map entries with a new header and a range of the old bytes, then shows
 * observers the event under its new names for the length of one call. Event objects are reused
 * through a factory and point at data they do not own.
 */
#include "journal/journal_event.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "journal/history_record.h"
#include "journal/journal_content_map.h"
#include "journal/journal_header.h"
#include "journal/journal_neighbours.h"
#include "platform/clock.h"
#include "tlog/zktr.h"
#include "utl/byte_order.h"
#include "utl/config.h"
#include "utl/file.h"

// ---- tracing

void jour_tr_c::_jtrc(unsigned level, int line, const char* format, ...) {
  if (!enabled) return;
  ZKTR_ENTRY("jour_tr_c::_jtrc");
  // Longer messages are cut at 8191 characters by vsnprintf.
  char text[8192];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The finished text goes through "%s" because it may hold percent signs, for instance from a
  // file name, which would otherwise be taken as formats.
  zktr.print(level, line, "%s", text);
}

// Takes ready text of any length: it does not pass through the fixed buffer of _jtrc, so long
// prints belong here.
void jour_tr_c::saftprint(int line, const char* text) {
  if (!enabled || !text) return;
  ZKTR_ENTRY("jour_tr_c::saftprint");
  zktr.print_long_string(TR_NOTE, line, text, strlen(text));
}

// ---- record header builder

void journal_event_c::event_serialized_header_c::reset(uint16_t capacity) {
  _buffer.clear();
  // The capacity is a limit, not an allocation: at most 256 bytes are reserved, even for a limit
  // of 65535, and the vector grows when a header needs more.
  _buffer.reserve(std::min<size_t>(capacity, 256));
  _capacity = capacity;
  _overflow = false;
}

// Overflow is sticky. After one refused append, later non-empty ones are refused too, even if they
// would fit, so a header never continues past a missing field. The operators drop the result,
// hence callers must ask overflowed() at the end. The buffer never exceeds the capacity, which
// keeps the subtraction from wrapping.
bool journal_event_c::event_serialized_header_c::_append(const void* bytes, size_t n) {
  if (n == 0) return true;
  if (_overflow || n > _capacity - _buffer.size()) {
    ZKTR_ENTRY("event_serialized_header_c::_append");
    ZKTR_PRINT(TR_ERROR, "Size %d of data appended to event_serialized_header_c exceeds buffer size %d, offs %d.\n",
               static_cast<int>(n), static_cast<int>(_capacity), static_cast<int>(_buffer.size()));
    _overflow = true;
    return false;
  }
  const auto* p = static_cast<const unsigned char*>(bytes);
  _buffer.insert(_buffer.end(), p, p + n);
  return true;
}

journal_event_c::event_serialized_header_c& journal_event_c::event_serialized_header_c::operator<<(uint8_t v) {
  _append(&v, 1);
  return *this;
}
namespace {
// N big-endian bytes of v.
template <size_t N, class V>
journal_event_c::event_serialized_header_c& append_be(journal_event_c::event_serialized_header_c& h, V v,
                                                      void (*put)(unsigned char*, V)) {
  unsigned char b[N];
  put(b, v);
  h._append(b, N);
  return h;
}
}  // namespace

journal_event_c::event_serialized_header_c& journal_event_c::event_serialized_header_c::operator<<(uint16_t v) {
  return append_be<2>(*this, v, be_n::put16);
}
journal_event_c::event_serialized_header_c& journal_event_c::event_serialized_header_c::operator<<(uint32_t v) {
  return append_be<4>(*this, v, be_n::put32);
}
journal_event_c::event_serialized_header_c& journal_event_c::event_serialized_header_c::operator<<(uint64_t v) {
  return append_be<8>(*this, v, be_n::put64);
}
// Adds the characters alone, with no terminator and no length; null adds nothing.
journal_event_c::event_serialized_header_c& journal_event_c::event_serialized_header_c::operator<<(const char* text) {
  if (text) _append(text, strlen(text));
  return *this;
}

// ---- the base event

journal_event_c::journal_event_c() = default;
journal_event_c::~journal_event_c() = default;

const char* journal_event_c::get_second_name() { return nullptr; }
uint16_t journal_event_c::get_second_name_len() { return 0; }
uint16_t journal_event_c::get_second_root_index() { return full_path_root; }
bool journal_event_c::is_dir() { return false; }
uint8_t journal_event_c::get_cancelled_type() { return cancelled; }
bool journal_event_c::execute(base_event_executor_c*) { return true; }
// Each event type's undo is recorded by the replica's applier, which sees
// what the event is about to change.
bool journal_event_c::create_undo_event(const char* undo_dir, FILE_c* undo_journal, base_event_executor_c* executor,
                                        bool keep_files, bool forced) {
  // Drops an error left from earlier work on this event, so that what is found afterwards belongs
  // to this call. Without an executor no undo is recorded and the result is false.
  release_error();
  return executor && executor->record_undo(this, undo_dir, undo_journal, keep_files, forced);
}

// An executor that does not override this cannot record undo, and create_undo_event then fails.
bool base_event_executor_c::record_undo(journal_event_c*, const char*, FILE_c*, bool, bool) { return false; }
bool journal_event_c::is_pathless() { return false; }
bool journal_event_c::_parse_fields(const unsigned char*, size_t, size_t*) { return true; }
bool journal_event_c::is_supported() { return true; }
void journal_event_c::_clear() {}
void journal_event_c::_set_second_name_params(uint16_t, uint16_t) {}
void journal_event_c::_set_second_name(const char*) {}
void journal_event_c::_print_specific(utl_stream_c&) {}
bool journal_event_c::_write_to_item(journal_event_item_c*) { return true; }
bool journal_event_c::_read_from_item(journal_event_item_c*) { return true; }
void journal_event_c::_append_fields(event_serialized_header_c&) {}
journal_event_c::name_part_e journal_event_c::_name_part() { return np_path; }

bool journal_event_c::_to_xml_undo_event_in_rewind_view_format(xml_item_c*, const char*) {
  tracer._jtrc(TR_ERROR, __LINE__, "Unexpected event %u in undo journal\n", static_cast<unsigned>(type));
  return false;
}

// The known codes are not contiguous, so a new type between these ranges must be added here as
// well as in new_journal_event.
bool journal_event_c::is_known_journal_event(unsigned code) {
  return code <= jtype::change_state || code == jtype::undo_truncate || code == jtype::undo_truncate_write ||
         (code >= jtype::transaction_commit && code <= jtype::set_zero_data) ||
         (code >= jtype::set_reparse_point && code <= jtype::hard_link);
}

// Makes an instance ready for another record. root_index, offset, name_format, written_on_windows
// and the tracer setting are not touched, so they carry over until someone sets them. The data
// pointer is dropped without a delete, since the event does not own the bytes.
void journal_event_c::clear() {
  type = no_event;
  header_size = 0;
  data_length = 0;
  event_id = 0;
  time = 0;
  data = nullptr;
  name[0] = 0;
  name_length = 0;
  substituted_name = nullptr;
  transaction_id = 0;
  rewritten = false;
  failed_field = f_none;
  field_text.truncate(0);
  release_error();
  _clear();
}

// A name that is too long is not cut: the event ends up with an empty name and the result is
// false. Null gives an empty name and true.
bool journal_event_c::set_name(const char* text, size_t length) {
  if (!text) length = 0;
  const bool fits = length <= max_name_length;
  if (!fits) length = 0;
  if (length) memcpy(name, text, length);
  name[length] = 0;
  name_length = static_cast<uint16_t>(length);
  return fits;
}

bool journal_event_c::set_name(const char* text) { return set_name(text, text ? strlen(text) : 0); }

const char* journal_event_c::_failed_on_field_name() {
  // Indexed by the f_ codes, so the order and the bound of 19 below must follow them. The text
  // returned lives in field_text and lasts until the next call or clear().
  static const char* const names[] = {"id",          "name len", "attr",      "time", "offs",     "is dir",
                                      "sec info",    "usr id",   "app id",    "id",   "app type", "state",
                                      "set_v_unset", "vol id",   "root indx", "name", "txf id",   "written data size",
                                      "file size"};
  field_text.truncate(0);
  field_text << (failed_field >= 0 && failed_field < 19 ? names[failed_field] : "Non existing field");
  return field_text.c_str();
}

void journal_event_c::_fail_field(int code) { failed_field = code; }

// The position is checked first, so size - *pos cannot wrap, and a huge n cannot slip through as
// it could with *pos + n. The position moves just on success.
bool journal_event_c::_parse_bytes(const unsigned char* b, size_t size, size_t* pos, void* out, size_t n, int code) {
  if (*pos > size || n > size - *pos) {
    _fail_field(code);
    return false;
  }
  if (n) memcpy(out, b + *pos, n);
  *pos += n;
  return true;
}

// A record that ends exactly before a field is accepted and leaves v as it was; one that ends
// inside the field fails. With size 20, a 4-byte field at position 20 is absent and at position 18
// is an error. Callers therefore need v to hold a sensible default beforehand.
#define JOURNAL_PARSE_FIELD(T, W, GET)                                                                   \
  bool journal_event_c::_parse_field(const unsigned char* b, size_t size, size_t* pos, T& v, int code) { \
    if (*pos == size) return true;                                                                       \
    if (*pos > size || size - *pos < W) {                                                                \
      _fail_field(code);                                                                                 \
      return false;                                                                                      \
    }                                                                                                    \
    v = static_cast<T>(GET(b + *pos));                                                                   \
    *pos += W;                                                                                           \
    return true;                                                                                         \
  }
static inline uint8_t get8(const unsigned char* p) { return *p; }
JOURNAL_PARSE_FIELD(uint8_t, 1, get8)
JOURNAL_PARSE_FIELD(uint16_t, 2, be_n::get16)
JOURNAL_PARSE_FIELD(uint32_t, 4, be_n::get32)
JOURNAL_PARSE_FIELD(uint64_t, 8, be_n::get64)
#undef JOURNAL_PARSE_FIELD

bool journal_event_c::_parse_str_field(const unsigned char* b, size_t size, size_t* pos, char* out, uint16_t* length) {
  // Starts at zero because an absent length field leaves n untouched and the name is then empty.
  uint16_t n = 0;
  if (!_parse_field(b, size, pos, n, f_name_len)) return false;
  // Has to come before the copy: out has to hold max_name_length bytes and the terminator, and the
  // 16-bit length in the record may say more.
  if (n > max_name_length) {
    _fail_field(f_name_len);
    message_c m("ER00062");
    m << static_cast<unsigned>(n) << static_cast<unsigned>(max_name_length);
    set_error(m);
    return false;
  }
  if (!_parse_bytes(b, size, pos, out, n, f_name)) return false;
  out[n] = 0;
  *length = n;
  return true;
}

// With name_format 1 the record has no root field and the root is taken as 1. With format 0 an
// empty name is an error, while the other formats accept it. The name is emptied before its length
// is read, so a failure there does not leave the last record's name behind.
bool journal_event_c::_parse_name_field(const unsigned char* b, size_t size, size_t* pos, char* out, uint16_t* length,
                                        uint16_t* root) {
  if (name_format == 1) {
    *root = 1;
  } else if (!_parse_field(b, size, pos, *root, name_format == 0 ? f_vol_id : f_root_indx)) {
    return false;
  }
  *length = 0;
  out[0] = 0;
  if (!_parse_str_field(b, size, pos, out, length)) return false;
  if (name_format == 0 && *length == 0) {
    _fail_field(f_name_len);
    message_c m("ER00062");
    m << 0u << static_cast<unsigned>(max_name_length);
    set_error(m);
    return false;
  }
  return true;
}

bool journal_event_c::_parse_txf_id(const unsigned char* b, size_t size, size_t* pos) {
  // Records not written on Windows have no such field. _append_txf uses the same test, which keeps
  // reading and building in agreement.
  if (!written_on_windows) return true;
  return _parse_field(b, size, pos, transaction_id, f_txf_id);
}

// A value out of range is kept and traced, not refused, so one bad time does not stop the
// replication.
void journal_event_c::_set_event_time(uint64_t value) {
  time = value;
  const int64_t v = static_cast<int64_t>(value);
  if (v <= 0 || v > 32535244798LL) {
    tracer._jtrc(TR_ERROR, __LINE__,
                 "Time field is corrupted, value %lld exceeds the time limits. Replication continues. \n",
                 static_cast<long long>(v));
  }
}

bool journal_event_c::_parse_time(const unsigned char* b, size_t size, size_t* pos) {
  // Without this return an absent time would reach _set_event_time as 0 and be traced as
  // corrupted.
  if (*pos == size) return true;
  uint64_t v = 0;
  if (!_parse_field(b, size, pos, v, f_time)) return false;
  _set_event_time(v);
  return true;
}

// The three facts come together or not at all. _parse_field accepts the end of the record, so the
// end is tested again after each fact: a record that stops after the uid fails instead of passing
// with a gid of zero.
bool journal_event_c::_parse_facts(const unsigned char* b, size_t size, size_t* pos, unix_facts_s& f) {
  f.clear();
  if (*pos == size) return true;
  if (!_parse_field(b, size, pos, f.uid, f_usr_id) || *pos == size || !_parse_field(b, size, pos, f.gid, f_usr_id) ||
      *pos == size || !_parse_field(b, size, pos, f.nanoseconds, f_time)) {
    // The tests for the end of the record set no code of their own, so the failure is put down to
    // the user id.
    if (failed_field == f_none) _fail_field(f_usr_id);
    f.clear();
    return false;
  }
  if (f.nanoseconds >= 1000000000u) {
    _fail_field(f_time);
    f.clear();
    return false;
  }
  f.present = true;
  return true;
}

// Absent facts add no bytes, and _parse_facts recognises them by the record ending there. A field
// placed after them would be read as facts.
void journal_event_c::_append_facts(event_serialized_header_c& h, const unix_facts_s& f) {
  if (f.present) h << f.uid << f.gid << f.nanoseconds;
}

void journal_event_c::_print_facts(utl_stream_c& out, const unix_facts_s& f) {
  if (f.present) out << ", owner " << f.uid << ":" << f.gid << ", ns " << f.nanoseconds;
}

// The buffer begins at the name part, after type, sizes and event id, which the caller has already
// dealt with. On return position tells how many bytes were used.
bool journal_event_c::_read_event_from_buffer(const unsigned char* buffer, size_t size, size_t* position) {
  release_error();
  failed_field = f_none;
  *position = 0;
  if (!_parse_name_field(buffer, size, position, name, &name_length, &root_index)) return false;
  return _parse_fields(buffer, size, position);
}

void journal_event_c::_append_txf(event_serialized_header_c& h) {
  if (written_on_windows) h << transaction_id;
}

void journal_event_c::_append_root(event_serialized_header_c& h, uint16_t root) {
  if (name_format != 1) h << root;
}

// The header contains its own size, which depends on the names and the type's fields, so it is
// built twice. With a 2-byte root and a 5-byte name the common part is 15 + 2 + 2 + 5 = 24 bytes
// before the type's own fields. header_size changes just when both passes succeed.
bool journal_event_c::build_record_header(event_serialized_header_c& h) {
  // First pass measures; the second declares exactly what it appends.
  auto append = [this](event_serialized_header_c& out, uint16_t declared) {
    out << type << declared << data_length << event_id;
    switch (_name_part()) {
      case np_path:
        _append_root(out, root_index);
        out << name_length;
        out._append(get_name(), name_length);
        // Format 1 records have no second name in the header, in line with the arithmetic of
        // add_to_map.
        if (_has_second_name() && name_format != 1) {
          const uint16_t n2 = get_second_name_len();
          _append_root(out, get_second_root_index());
          out << n2;
          out._append(get_second_name(), n2);
        }
        break;
      case np_text:
        out << name_length;
        out._append(get_name(), name_length);
        break;
      case np_none:
        break;
    }
    _append_fields(out);
  };
  h.reset(0xFFFF);
  append(h, 0);
  if (h.overflowed()) return false;
  const uint32_t n = h.size();
  h.reset(static_cast<uint16_t>(n));
  append(h, static_cast<uint16_t>(n));
  // The second pass has exactly n bytes to fill. A hook that appends a different amount the second
  // time is caught here, because the declared size would then be wrong.
  if (h.overflowed() || h.size() != n) return false;
  header_size = static_cast<uint16_t>(n);
  return true;
}

// The header is rebuilt from the fields, which also updates header_size. A false result does not
// mean that nothing was written: the header may already be in the file when the data is missing or
// its write falls short.
bool journal_event_c::write_record(FILE_c* file) {
  event_serialized_header_c h;
  if (!file || !build_record_header(h)) return false;
  if (file->write(h.data(), h.size()) != static_cast<int64_t>(h.size())) return false;
  if (data_length == 0) return true;
  if (!data) return false;
  return file->write(data, data_length) == static_cast<int64_t>(data_length);
}

// The caller supplies the finished header bytes; extra is optional. Whichever write fails, the
// same error with the type's name is set.
bool journal_event_c::_write_undo_event(FILE_c* undo_journal, const unsigned char* header, uint32_t header_count,
                                        const unsigned char* extra, uint32_t extra_count) {
  release_error();
  bool ok = undo_journal && header && header_count != 0;
  if (ok) ok = undo_journal->write(header, header_count) == static_cast<int64_t>(header_count);
  if (ok && extra && extra_count) ok = undo_journal->write(extra, extra_count) == static_cast<int64_t>(extra_count);
  if (ok) {
    // The total counts the trailer too: a header of 40 bytes with 100 extra gives 148. Standing at
    // the end of the record, it lets a reader at that end step back to the start.
    const uint32_t total = header_count + extra_count + 8;
    unsigned char trailer[8] = {0, 0, 0, 0, 'A', 'P', 'O', 'Z'};
    // This size is little-endian, unlike the numbers in the record header.
    le_n::put32(trailer, total);
    ok = undo_journal->write(trailer, 8) == 8;
  }
  if (!ok) {
    message_c m("ER00063");
    m << journal_event_type_name(type);
    set_error(m);
  }
  return ok;
}

// Type and header_size stay those of the target, so an event can take over the content of one of
// another type. The data pointer is shared, not copied, and is valid as long as the bytes behind
// o.
void journal_event_c::_fill_from(const journal_event_c& o) {
  data_length = o.data_length;
  data = o.data;
  event_id = o.event_id;
  transaction_id = o.transaction_id;
  time = o.time;
  root_index = o.root_index;
  set_name(o.get_name(), o.name_length);
  journal_timestamp = o.journal_timestamp;
  offset = o.offset;
  name_format = o.name_format;
  written_on_windows = o.written_on_windows;
  tracer.enabled = o.tracer.enabled;
}

// ---- item form

bool journal_event_c::serialize_to_item(journal_event_item_c* item) {
  if (!item) return false;
  // The order here is the format: unserialize_from_item reads the same fields in turn, and
  // _write_to_item adds the type's own at the end. An event without a data pointer is sent with an
  // empty block, whatever data_length says.
  item->append_uchar(type);
  item->append_ushort(header_size);
  item->append_uint64(event_id);
  item->append_uint64(transaction_id);
  item->append_uint64(time);
  item->append_ushort(root_index);
  item->append_ushort(name_length);
  item->append_string(name);
  item->append_uchar(tracer.enabled ? 1 : 0);
  item->append_uchar(written_on_windows ? 1 : 0);
  item->append_sized(data, data ? data_length : 0);
  return _write_to_item(item) && !item->is_bad();
}

namespace {
// A string of the item that fits a name buffer, else null.
const char* item_name(journal_event_item_c* item, size_t* length) {
  const char* s = item->extract_string();
  if (!s) return nullptr;
  *length = strlen(s);
  return *length <= journal_event_c::max_name_length ? s : nullptr;
}
}  // namespace

// Clears the event first, so a failure part way leaves some fields filled and others empty; a
// caller must drop the event when this returns false.
bool journal_event_c::unserialize_from_item(journal_event_item_c* item) {
  if (!item) return false;
  clear();
  type = item->extract_uchar();
  header_size = item->extract_ushort();
  event_id = item->extract_uint64();
  transaction_id = item->extract_uint64();
  time = item->extract_uint64();
  root_index = item->extract_ushort();
  const uint16_t declared = item->extract_ushort();
  size_t n = 0;
  const char* s = item_name(item, &n);
  // The length travels beside the string as a check: a name that arrives with another length is
  // refused.
  if (!s || n != declared) return false;
  set_name(s, n);
  tracer.enabled = item->extract_uchar() != 0;
  written_on_windows = item->extract_uchar() != 0;
  // The item does not carry name_format, so it is set from the platform flag. Both values mean a
  // record with a root field, and an event that had format 0 or 1 does not get it back.
  name_format = written_on_windows ? 2 : 3;
  size_t blob = 0;
  const void* bytes = item->extract_sized(&blob);
  if (item->is_bad() || blob > 0xFFFFFFFFu) return false;
  // Points at the memory the item handed out, without a copy, so the event must not be used after
  // that memory is gone.
  data = blob ? static_cast<const unsigned char*>(bytes) : nullptr;
  data_length = static_cast<uint32_t>(blob);
  return _read_from_item(item) && !item->is_bad();
}

// ---- re-targeting into a content map

namespace {
// Observers get the moment of the notification, not the time stored in the event.
uint64_t notify_time() { return static_cast<uint64_t>(plat::wall_now()); }

// A record without a path goes into the map as it is, but for its type: the
// raw journal's type byte is marked processed once the record was read, so
// the map carries the type itself. Its data goes too: the record says it has it.
// A rewritten one goes as its fields say.
bool map_pathless(journal_event_c& e, journal_content_map_c* map, journal_observer_subject_c* observers) {
  // With a 30-byte header and 100 bytes of data, the entry is one literal byte followed by 129
  // bytes from offset + 1. The test for a header size below 1 keeps the subtraction from wrapping.
  const uint8_t type = e.type;
  if (e.rewritten) {
    journal_event_c::event_serialized_header_c h;
    if (!e.build_record_header(h) ||
        !map->add_map_entry(h.data(), h.size(), e.offset + e.header_size, uint64_t{e.data_length}))
      return false;
  } else if (e.header_size < 1 ||
             !map->add_map_entry(&type, 1, e.offset + 1, e.header_size - 1u + uint64_t{e.data_length})) {
    return false;
  }
  if (observers) observers->update_observers(&e, notify_time());
  return true;
}

// Records the error when a new name is longer than a record holds.
bool name_too_long(journal_event_c& e, const char* id, size_t len, const char* name) {
  // Tested before any map entry is made, as the name length must later fit its 16-bit field and
  // the name buffer of whoever reads the record.
  if (len <= journal_event_c::max_name_length) return false;
  message_c m(id);
  m << journal_event_type_name(e.type) << static_cast<long long>(e.event_id) << static_cast<unsigned>(len)
    << static_cast<unsigned>(journal_event_c::max_name_length) << name;
  e.set_error(m);
  return true;
}
}  // namespace

// Holds the fields that are swapped while observers look at an event under new names, so that they
// can be put back afterwards.
struct journal_event_c::retarget_s {
  uint16_t header_size, root, length, root2, length2;
  const char* subst;
  const char* subst2;
};

// Lends the new root, names and header size to the event, runs the observers and puts the old
// values back. The name bytes stay where they are; the event just points at the new ones. An
// observer that wants to keep a name must copy it, and no other thread may use the event
// meanwhile.
void journal_event_c::_notify_retargeted(journal_observer_subject_c* observers, uint16_t root, const char* new_name,
                                         uint16_t new_len, uint16_t root2, const char* new_name2, uint16_t new_len2,
                                         uint16_t new_header_size) {
  if (!observers) return;
  const bool two = _has_second_name();
  const retarget_s saved{header_size,
                         root_index,
                         name_length,
                         get_second_root_index(),
                         get_second_name_len(),
                         substituted_name,
                         two ? get_second_name() : nullptr};
  const char* raw_second = nullptr;
  if (two) {
    // The stored second name, not a substitute.
    _set_second_name(nullptr);
    raw_second = get_second_name();
  }
  header_size = new_header_size;
  root_index = root;
  name_length = new_len;
  substituted_name = new_name;
  if (two) {
    _set_second_name_params(root2, new_len2);
    _set_second_name(new_name2);
  }
  observers->update_observers(this, notify_time());
  header_size = saved.header_size;
  root_index = saved.root;
  name_length = saved.length;
  substituted_name = saved.subst;
  if (two) {
    _set_second_name_params(saved.root2, saved.length2);
    // If the saved pointer is the stored name, there was no substitute, and null brings that state
    // back.
    _set_second_name(saved.subst2 == raw_second ? nullptr : saved.subst2);
  }
}

// Replaces the names by new text. With a 37-byte header, a 2-byte root and a 10-byte name, the old
// name part is 14 bytes; a 6-byte new name needs 10, so the new header says 33. The map gets 25
// literal bytes, then the source from offset + 29: 8 bytes of the type's fields and the data.
bool journal_event_c::add_to_map(journal_content_map_c* map, uint16_t root, const char* new_name,
                                 journal_observer_subject_c* observers, uint16_t root2, const char* new_name2) {
  release_error();
  if (!map) return false;
  if (is_pathless()) return map_pathless(*this, map, observers);
  const size_t len = new_name ? strlen(new_name) : 0;
  if (name_too_long(*this, "ER00100", len, new_name)) return false;
  const bool two = _has_second_name();
  const size_t len2 = two && new_name2 ? strlen(new_name2) : 0;
  if (name_too_long(*this, "ER00101", len2, new_name2)) return false;
  // In format 1 the second name is not part of the old bytes, yet the new record does get one, so
  // just the new size counts it.
  const bool old_two = two && name_format != 1;
  const size_t rw = _root_width();
  const size_t old_part = rw + 2 + name_length + (old_two ? rw + 2 + get_second_name_len() : 0);
  const size_t new_part = 4 + len + (two ? 4 + len2 : 0);
  // A header too small for the names it claims would make the next subtraction wrap.
  if (header_size < fixed_header_size + old_part) return false;
  const size_t new_header = header_size - old_part + new_part;
  if (new_header > 0xFFFF) return false;
  event_serialized_header_c h;
  // Exactly the fixed part and the new names, so a sum that does not match what is appended shows
  // up as an overflow.
  h.reset(static_cast<uint16_t>(fixed_header_size + new_part));
  h << type << static_cast<uint16_t>(new_header) << data_length << event_id << root << static_cast<uint16_t>(len);
  h._append(new_name, len);
  if (two) {
    h << root2 << static_cast<uint16_t>(len2);
    h._append(new_name2, len2);
  }
  if (h.overflowed()) return false;
  const int64_t start = offset + static_cast<int64_t>(fixed_header_size + old_part);
  const uint64_t length = static_cast<uint64_t>(header_size) + data_length - fixed_header_size - old_part;
  if (!map->add_map_entry(h.data(), h.size(), start, length)) return false;
  // Observers hear of the event after the map has taken it; a failed entry is not announced.
  _notify_retargeted(observers, root, new_name, static_cast<uint16_t>(len), root2, new_name2,
                     static_cast<uint16_t>(len2), static_cast<uint16_t>(new_header));
  return true;
}

// Cuts leading bytes off the names instead of replacing them, so the rest of each name is still
// read from the journal. For "/data/a.txt" and a prefix of 6 the new length is 5, and with a
// 2-byte root the range starts at offset + 15 + 2 + 2 + 6 = 25, at "a.txt".
bool journal_event_c::add_to_map(journal_content_map_c* map, uint16_t root, uint32_t prefix,
                                 journal_observer_subject_c* observers, uint16_t root2, uint32_t prefix2) {
  release_error();
  if (!map) return false;
  if (is_pathless()) return map_pathless(*this, map, observers);
  const bool two = _has_second_name() && name_format != 1;
  // Both prefixes are tested before they are subtracted from the unsigned lengths below.
  if (prefix > name_length) return false;
  if (two && prefix2 > get_second_name_len()) return false;
  if (!two) prefix2 = 0;
  const size_t rw = _root_width();
  const size_t old_part = rw + 2 + name_length + (two ? rw + 2 + get_second_name_len() : 0);
  const size_t new_part = 4 + name_length - prefix + (two ? 4 + get_second_name_len() - prefix2 : 0);
  if (header_size < fixed_header_size + old_part) return false;
  // A kernel record gains its root field: no room for it at the largest size.
  if (header_size - old_part + new_part > 0xFFFF) return false;
  const uint16_t new_header = static_cast<uint16_t>(header_size - old_part + new_part);
  const uint16_t len = static_cast<uint16_t>(name_length - prefix);
  event_serialized_header_c h;
  // That is 15 + 4 = 19 bytes, which fits in the inline part of a map entry, so no extension is
  // allocated however long the name is.
  h.reset(fixed_header_size + 4);
  h << type << new_header << data_length << event_id << root << len;
  const int64_t start = offset + static_cast<int64_t>(fixed_header_size + rw + 2 + prefix);
  const uint64_t end = static_cast<uint64_t>(header_size) + data_length;
  // Two names need two entries, because a new root and length must stand between them. The first
  // covers just the rest of the first name; the second begins with root2 and len2 and runs on
  // through the fields and the data.
  if (two) {
    const uint16_t len2 = static_cast<uint16_t>(get_second_name_len() - prefix2);
    if (!map->add_map_entry(h.data(), h.size(), start, len)) return false;
    event_serialized_header_c h2;
    h2.reset(4);
    h2 << root2 << len2;
    const uint64_t rel2 = fixed_header_size + rw + 2 + name_length + rw + 2 + prefix2;
    if (!map->add_map_entry(h2.data(), h2.size(), offset + static_cast<int64_t>(rel2), end - rel2)) return false;
    // Goes back to the stored second name, since prefix2 counts bytes of that one and not of a
    // substitute.
    _set_second_name(nullptr);
    const char* raw2 = get_second_name();
    _notify_retargeted(observers, root, name + prefix, len, root2, raw2 + prefix2, len2, new_header);
  } else {
    if (!map->add_map_entry(h.data(), h.size(), start, end - fixed_header_size - rw - 2 - prefix)) return false;
    _notify_retargeted(observers, root, name + prefix, len, full_path_root, nullptr, 0, new_header);
  }
  return true;
}

// Notifies without adding to a map: the event appears under the given names and then gets its own
// back. header_size is left alone, so observers see the size of the original record.
void journal_event_c::update_observers_as(journal_observer_subject_c* observers, uint16_t root, const char* new_name,
                                          uint16_t root2, const char* new_name2) {
  if (!observers) return;
  // Held over the swap, the notification and the restoring. This is why _notify_locked is called:
  // update_observers would take the same mutex again and block.
  std::lock_guard<std::mutex> hold(observers->lock());
  if (is_pathless()) {
    observers->_notify_locked(this, notify_time());
    return;
  }
  const bool two = _has_second_name();
  const retarget_s saved{header_size,           root_index,       name_length, get_second_root_index(),
                         get_second_name_len(), substituted_name, nullptr};
  const uint32_t saved_data_length = data_length;
  root_index = root;
  name_length = static_cast<uint16_t>(new_name ? strlen(new_name) : 0);
  substituted_name = new_name;
  if (two) {
    _set_second_name_params(root2, static_cast<uint16_t>(new_name2 ? strlen(new_name2) : 0));
    _set_second_name(new_name2);
  }
  // For a write, observers are shown the written size as the data length; the record's own length
  // is put back below.
  if (auto* w = dynamic_cast<write_event_c*>(this)) data_length = w->written_size;
  observers->_notify_locked(this, notify_time());
  root_index = saved.root;
  name_length = saved.length;
  substituted_name = saved.subst;
  data_length = saved_data_length;
  if (two) {
    _set_second_name_params(saved.root2, saved.length2);
    // The saved second substitute is null here, so the event returns to its stored second name,
    // whatever was set before the call.
    _set_second_name(nullptr);
  }
}

// ---- history records

bool journal_event_c::create_history_event(journal_history_event_c** record) {
  *record = nullptr;
  // True with a null record means that the event deliberately has no history, so callers must test
  // the pointer as well. The record is allocated here and left to the caller. The type field has
  // to match the real class of the object, as case 9 casts on the strength of it.
  switch (type) {
    case 0:
      *record = new (std::nothrow) create_history_event_c(*this);
      break;
    case 1:
      *record = new (std::nothrow) open_history_event_c(*this);
      break;
    case 2:
      *record = new (std::nothrow) write_history_event_c(*this);
      break;
    case 3:
      *record = new (std::nothrow) truncate_history_event_c(*this);
      break;
    case 4:
      *record = new (std::nothrow) close_history_event_c(*this);
      break;
    case 5:
      *record = new (std::nothrow) remove_history_event_c(*this);
      break;
    case 6:
      *record = new (std::nothrow) rename_history_event_c(*this);
      break;
    case 7:
      *record = new (std::nothrow) change_attr_history_event_c(*this);
      break;
    case 8:
      // A change of security is not worth failing the event for.
      *record = new (std::nothrow) change_security_history_event_c(*this);
      if (!*record) {
        tracer._jtrc(TR_DEBUG, __LINE__, "Ignore failure to create history event for event type [%d]\n", type);
        return true;
      }
      break;
    case 9: {
      auto* u = static_cast<usr_event_c*>(this);
      if (u->user_type != 0 && u->user_type != 4) return true;
      // rfind with position 0 tests the start of the name alone, so the marker further inside does
      // not hide an event.
      if (u->history_name().rfind("[zk-internal]", 0) == 0) return true;
      *record = new (std::nothrow) usr_history_event_c(*this);
      break;
    }
    case 10:
      *record = new (std::nothrow) app_history_event_c(*this);
      break;
    case 22:
      *record = new (std::nothrow) set_zero_data_history_event_c(*this);
      break;
    case 26:
      *record = new (std::nothrow) hardlink_history_event_c(*this);
      break;
    case 27:
      *record = new (std::nothrow) softlink_history_event_c(*this);
      break;
    default:
      // Type 11 has no history record by design; other types without a case are errors.
      if (type == 11) {
        tracer._jtrc(TR_DEBUG, __LINE__, "Ignore failure to create history event for event type [%d]\n", type);
        return true;
      }
      tracer._jtrc(TR_ERROR, __LINE__, "Fail to create history event for event type [%d]\n", type);
      return false;
  }
  // Reached with null when the allocation failed, for the types that do not let this pass.
  if (!*record) {
    tracer._jtrc(TR_ERROR, __LINE__, "Fail to create history event for event type [%d]\n", type);
    return false;
  }
  return true;
}

// ---- printing

void journal_event_c::print(utl_stream_c& out) {
  out << "\r\n"
      << "Event " << journal_event_type_name(type) << ", header " << static_cast<unsigned>(header_size) << ", data "
      << data_length << ", id " << static_cast<unsigned long long>(event_id) << ", txf id "
      << static_cast<unsigned long long>(transaction_id);
  _print_specific(out);
}

void journal_event_c::print() {
  // Saves building the text when nobody will see it.
  if (!tracer.enabled) return;
  utl_stream_c out;
  print(out);
  tracer.saftprint(__LINE__, out.c_str());
}

// ---- the factory

journal_event_c* new_journal_event(unsigned type) {
  // Gives null for an unknown type; the caller owns the result.
  journal_event_c* e = nullptr;
  switch (type) {
    case jtype::create:
      e = new create_event_c;
      break;
    case jtype::open:
      e = new open_event_c;
      break;
    case jtype::write:
      e = new write_event_c;
      break;
    case jtype::truncate:
      e = new truncate_event_c;
      break;
    case jtype::close:
      e = new close_event_c;
      break;
    case jtype::remove:
      e = new remove_event_c;
      break;
    case jtype::rename:
      e = new rename_event_c;
      break;
    case jtype::change_attributes:
      e = new change_attributes_event_c;
      break;
    case jtype::change_security:
      e = new change_security_event_c;
      break;
    case jtype::user:
      e = new usr_event_c;
      break;
    case jtype::application:
      e = new app_event_c;
      break;
    case jtype::change_state:
      e = new change_state_event_c;
      break;
    case jtype::undo_truncate:
      e = new undo_truncate_event_c;
      break;
    case jtype::undo_truncate_write:
      e = new undo_truncate_write_event_c;
      break;
    case jtype::transaction_commit:
      e = new transaction_commit_event_c;
      break;
    case jtype::transaction_rollback:
      e = new transaction_rollback_event_c;
      break;
    case jtype::whole_file_create:
      e = new whole_file_create_c;
      break;
    case jtype::set_zero_data:
      e = new set_zero_data_event_c;
      break;
    case jtype::set_reparse_point:
      e = new set_reparse_point_c;
      break;
    case jtype::del_reparse_point:
      e = new del_reparse_point_c;
      break;
    case jtype::hard_link:
      e = new hardlink_event_c;
      break;
    default:
      return nullptr;
  }
  // clear() also sets type to no_event, so the caller has to set the type before using the event.
  e->clear();
  return e;
}

journal_event_factory_c::~journal_event_factory_c() {
  for (journal_event_c*& e : _events) {
    delete e;
    e = nullptr;
  }
}

// There is one instance per type, and it is cleared on each request. A second request for the same
// type therefore wipes the event returned by the first, so callers must be done with it by then.
// The factory keeps ownership, and no lock is taken here.
journal_event_c* journal_event_factory_c::_map_event_instance_by_type(unsigned type) {
  if (!_created) {
    // Makes the instances on first use. Codes that new_journal_event does not know leave a null
    // slot, which the lookup below treats like a code out of range.
    for (unsigned t = 0; t < 41; ++t) _events[t] = new_journal_event(t);
    _created = true;
  }
  journal_event_c* e = type < 41 ? _events[type] : nullptr;
  if (!e) {
    ZKTR_ENTRY("journal_event_factory_c::_map_event_instance_by_type");
    ZKTR_PRINT(TR_DEBUG, "Failed to map event type %s to instance.\n", journal_event_type_name(type));
    return nullptr;
  }
  e->clear();
  return e;
}

// ---- neighbours

void journal_observer_c::update_on_success(journal_event_c*, uint64_t) {}
// Both notifications do nothing by default, so an observer overrides just the one it needs.
void journal_observer_c::update_on_failure(journal_event_c*) {}

journal_observer_subject_c::~journal_observer_subject_c() { clear_observers(); }

// Stores the bare pointer: the observer must stay alive until clear_observers() or the end of the
// subject, and neither deletes it. One added twice is told twice.
void journal_observer_subject_c::add_observer(journal_observer_c* o) {
  std::lock_guard<std::mutex> hold(_lock);
  _observers.push_back(o);
}

void journal_observer_subject_c::clear_observers() {
  std::lock_guard<std::mutex> hold(_lock);
  _observers.clear();
}

// The lock is held while the observers run. An observer that adds or clears observers, or starts a
// notification on the same subject, would block on its own lock.
void journal_observer_subject_c::update_observers(journal_event_c* event, uint64_t time) {
  std::lock_guard<std::mutex> hold(_lock);
  _notify_locked(event, time);
}

void journal_observer_subject_c::_notify_locked(journal_event_c* event, uint64_t time) {
  // The caller must hold the lock. While notification is switched off, events are dropped and not
  // kept for later; otherwise observers are called in the order they were added.
  if (!_enabled.load()) return;
  for (journal_observer_c* o : _observers) o->update_on_success(event, time);
}
