// History records: construction from journal events, the 45-byte form, the
// names through the message manager and the XML form.
#include "journal/history_record.h"

#include <cstring>
#include <new>

#include "journal/journal_event.h"
#include "platform/byte_order.h"
#include "tlog/zktr.h"
#include "utl/file.h"
#include "utl/xml_item.h"

// ---- the serial buffer

history_serial_c::history_serial_c(const unsigned char* bytes) { std::memcpy(_bytes, bytes, size); }

// Every put and get asks here first. The first test keeps size - _position from wrapping when the
// position is beyond the end. Of 45 bytes, position 29 leaves room for exactly 16; a request for
// 17 sets _overflow and moves nothing.
bool history_serial_c::_room(size_t n) {
  if (_position > size || size - _position < n) {
    _overflow = true;
    return false;
  }
  return true;
}

void history_serial_c::put8(uint8_t v) {
  if (_room(1)) _bytes[_position++] = v;
}
void history_serial_c::put16(uint16_t v) {
  // A value that does not fit is left out whole, never in part; the caller learns of it through
  // overflowed().
  if (!_room(2)) return;
  be_n::put16(_bytes + _position, v);
  _position += 2;
}
void history_serial_c::put32(uint32_t v) {
  if (!_room(4)) return;
  be_n::put32(_bytes + _position, v);
  _position += 4;
}
void history_serial_c::put64(uint64_t v) {
  if (!_room(8)) return;
  be_n::put64(_bytes + _position, v);
  _position += 8;
}
// Past the end the getters return 0, which looks like a stored 0; only the overflow mark tells
// them apart.
uint8_t history_serial_c::get8() { return _room(1) ? _bytes[_position++] : 0; }
uint16_t history_serial_c::get16() {
  if (!_room(2)) return 0;
  // The position moves first, hence the - 2 in the read below.
  _position += 2;
  return be_n::get16(_bytes + _position - 2);
}
uint32_t history_serial_c::get32() {
  if (!_room(4)) return 0;
  _position += 4;
  return be_n::get32(_bytes + _position - 4);
}
uint64_t history_serial_c::get64() {
  if (!_room(8)) return 0;
  _position += 8;
  return be_n::get64(_bytes + _position - 8);
}

namespace {

// Carries a location through the 64-bit virtual calls: offset in the high half, sequence in the
// low one. Sequence 3 and offset 5 give 0x0000000500000003.
uint64_t pack_location(const message_location_s& l) { return uint64_t(l.offset) << 32 | l.sequence; }
message_location_s unpack_location(uint64_t v) {
  // The braces fill the members in their declared order, sequence and then offset, so swapping
  // them in the struct would swap the halves here.
  return message_location_s{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}

bool record_attr(xml_item_c* item, const char* name, unsigned long long v) { return item->set_attribute(name, v) != nullptr; }
// A null text becomes an empty attribute, so the attribute is still present.
bool record_text(xml_item_c* item, const char* name, const char* v) {
  return item->set_attribute(name, v ? v : "") != nullptr;
}

}  // namespace

// ---- the base record

journal_history_event_c::journal_history_event_c(journal_event_c& e)
    : type(e.type), journal_header_size(e.header_size), event_id(e.event_id), time(e.time), root_dir(e.root_index) {
  name << e.get_name();
}

journal_history_event_c::~journal_history_event_c() = default;

// Defaults for a record without a body or a second name: nothing is added to the common fields,
// setters ignore their argument and _to_xml() succeeds.
void journal_history_event_c::serialize_body(history_serial_c&) const {}
void journal_history_event_c::unserialize_body(history_serial_c&) {}
bool journal_history_event_c::_to_xml(xml_item_c*) const { return true; }
bool journal_history_event_c::flags() const { return false; }
const char* journal_history_event_c::second_name() const { return nullptr; }
void journal_history_event_c::set_second_name(const char*) {}
void journal_history_event_c::set_second_name_location(uint64_t) {}
uint16_t journal_history_event_c::second_root_dir() const { return no_root; }
uint64_t journal_history_event_c::second_name_location() const { return 0; }

// Writes the common part, 1 + 2 + 8 + 8 + 2 + 4 + 4 = 29 bytes, and then the body of the class.
// That leaves 16 of the 45 bytes for a body, which the app and zero-data records use up entirely.
void journal_history_event_c::serialize(history_serial_c& out) const {
  out.seek(0);
  // One byte is kept of the type, so values above 255 would not survive.
  out.put8(static_cast<uint8_t>(type));
  out.put16(journal_header_size);
  out.put64(event_id);
  out.put64(time);
  out.put16(root_dir);
  out.put32(name_location.sequence);
  out.put32(name_location.offset);
  serialize_body(out);
}

// Must read in the order serialize() writes. The type comes from the bytes, but the body is read
// as the class of this object lays it out, so the object has to be created for that type
// beforehand.
void journal_history_event_c::unserialize(history_serial_c& in) {
  in.seek(0);
  type = in.get8();
  journal_header_size = in.get16();
  event_id = in.get64();
  time = in.get64();
  root_dir = in.get16();
  name_location.sequence = in.get32();
  name_location.offset = in.get32();
  unserialize_body(in);
}

bool journal_history_event_c::write(FILE_c* file, base_message_manager_c* messages) {
  ZKTR_ENTRY("journal_history_event_c::write");
  if (!messages) {
    ZKTR_PRINT(TR_ERROR, "Invalidate message_manager %s.\n", file ? file->name() : "");
    return false;
  }
  if (!file) return false;
  // The names go to the message manager first, because the record holds only their locations and
  // these must be known before serialize().
  if (!messages->store_name(name.c_str(), &name_location)) return false;
  // For a type with two names an empty second one is an error, not a blank: nothing is written to
  // the file.
  if (has_two_names(type)) {
    const char* second = second_name();
    message_location_s where;
    if (!second || !*second || !messages->store_name(second, &where)) {
      ZKTR_PRINT(TR_ERROR, "Fail to create message for %s.\n", second ? second : "");
      return false;
    }
    set_second_name_location(pack_location(where));
  }
  message_manager = messages;
  history_serial_c out;
  serialize(out);
  // A body too long for the record is refused before anything reaches the file.
  if (out.overflowed()) return false;
  // Taken before the write, so the error message gives the offset where the record was meant to
  // start.
  const int64_t position = file->tell();
  // The full size is written whatever the body uses, so records are equally long and a partial
  // write counts as failure.
  if (file->write(out.data(), record_size) != static_cast<int64_t>(record_size)) {
    ZKTR_PRINT(TR_ERROR, "Failed to write serialized_data to journal history file %s. offset= %lld\n", file->name(),
               static_cast<long long>(position));
    return false;
  }
  return true;
}

bool journal_history_event_c::transfer_nameoffset_to_message(base_message_manager_c* messages) {
  if (!messages) return false;
  // The object may already carry a name, so that is emptied before the stored one is loaded.
  name.truncate(0);
  if (!messages->load_name(&name, name_location)) return false;
  // A plain record keeps no second name: it is not loaded.
  if (has_two_names(type) && second_name() != nullptr) {
    // Loaded into a stream of its own and handed over only on success; a failed load leaves the
    // former second name in place.
    utl_stream_c second;
    if (!messages->load_name(&second, unpack_location(second_name_location()))) return false;
    set_second_name(second.c_str());
  }
  message_manager = messages;
  return true;
}

// Expects a buffer of the full record size, since history_serial_c copies that many bytes whatever
// the type. On failure the numeric fields have already been replaced.
bool journal_history_event_c::read(const unsigned char* record, base_message_manager_c* messages) {
  if (!record) return false;
  history_serial_c in(record);
  unserialize(in);
  if (!transfer_nameoffset_to_message(messages)) {
    ZKTR_ENTRY("journal_history_event_c::read");
    ZKTR_PRINT(TR_ERROR, "Failed to transfer nameoffset to message in read().\n");
    return false;
  }
  return true;
}

// Stops at the first attribute that fails, leaving the earlier ones on the item. RDirID carries
// only the low byte of the root, so 0x0102 shows as 2, and Time only the low 32 bits. The fields
// of the class come last through _to_xml().
bool journal_history_event_c::to_xml(xml_item_c* item) const {
  if (!item) return false;
  return record_attr(item, "ID", event_id) && record_text(item, "Name", name.c_str()) &&
         item->set_attribute("Type", type) != nullptr &&
         item->set_attribute("RDirID", static_cast<int>(root_dir & 0xFF)) != nullptr &&
         item->set_attribute("AggrType", aggregate_type) != nullptr && item->set_attribute("Flags", flags()) != nullptr &&
         item->set_attribute("Time", static_cast<unsigned int>(time & 0xFFFFFFFFu)) != nullptr && _to_xml(item);
}

// Keeps times from going backwards over the records passed in, so call it in their final order.
// Times 100, 105, 103 become 100, 105, 105; an equal time is left alone.
void history_time_clamp_c::raise(journal_history_event_c* record) {
  if (!record) return;
  if (static_cast<int64_t>(record->time) < _latest) {
    record->time = static_cast<uint64_t>(_latest);
  } else {
    _latest = static_cast<int64_t>(record->time);
  }
}

// ---- the classes

template <int Type>
dir_flag_history_event_ct<Type>::dir_flag_history_event_ct(journal_event_c& e) : journal_history_event_c(e) {
  // Stored as 0 or 1 because the record gives it one byte.
  is_dir = e.is_dir() ? 1 : 0;
}
template <int Type>
void dir_flag_history_event_ct<Type>::serialize_body(history_serial_c& out) const {
  out.put8(is_dir);
}
template <int Type>
void dir_flag_history_event_ct<Type>::unserialize_body(history_serial_c& in) {
  is_dir = in.get8();
}
// The template bodies are in this .cpp, so each type value in use needs its own instantiation
// here; another one would fail to link.
template class dir_flag_history_event_ct<0>;
template class dir_flag_history_event_ct<5>;

write_history_event_c::write_history_event_c(journal_event_c& e) : journal_history_event_c(e) {
  // The event is expected to be a write. If it is not, the error is logged and offset and length
  // keep their initial values, while the common fields filled by the base class stay.
  if (auto* w = dynamic_cast<write_event_c*>(&e)) {
    offset = w->write_offset;
    length = w->written_size;
  } else {
    ZKTR_ENTRY("write_history_event_c::write_history_event_c");
    ZKTR_PRINT(TR_ERROR, "write event is NULL !\n");
  }
}
void write_history_event_c::serialize_body(history_serial_c& out) const {
  // 12 bytes of body, 41 with the common part.
  out.put64(offset);
  out.put32(length);
}
void write_history_event_c::unserialize_body(history_serial_c& in) {
  offset = in.get64();
  length = in.get32();
}
bool write_history_event_c::_to_xml(xml_item_c* item) const {
  return record_attr(item, "o", offset) && item->set_attribute("w", static_cast<unsigned int>(length)) != nullptr;
}

truncate_history_event_c::truncate_history_event_c(journal_event_c& e) : journal_history_event_c(e) {
  if (auto* t = dynamic_cast<truncate_event_c*>(&e)) {
    // offset here holds the file's new length, and _to_xml() shows it under the same "o" that a
    // write uses for its position.
    offset = t->new_length;
  } else {
    ZKTR_ENTRY("truncate_history_event_c::truncate_history_event_c");
    ZKTR_PRINT(TR_ERROR, "truncate event is NULL !\n");
  }
}
void truncate_history_event_c::serialize_body(history_serial_c& out) const { out.put64(offset); }
void truncate_history_event_c::unserialize_body(history_serial_c& in) { offset = in.get64(); }
bool truncate_history_event_c::_to_xml(xml_item_c* item) const { return record_attr(item, "o", offset); }

template <int Type>
two_names_history_event_ct<Type>::two_names_history_event_ct(journal_event_c& e) : journal_history_event_c(e) {
  second_root = e.get_second_root_index();
  // Without a second name the text stays empty, and write() then refuses the record if its type
  // needs two.
  if (const char* s = e.get_second_name()) second << s;
  is_dir = e.is_dir() ? 1 : 0;
}
template <int Type>
void two_names_history_event_ct<Type>::serialize_body(history_serial_c& out) const {
  // 2 + 4 + 4 + 1 = 11 bytes, 40 with the common part. The text itself is never in the record,
  // only its location.
  out.put16(second_root);
  out.put32(second_location.sequence);
  out.put32(second_location.offset);
  out.put8(is_dir);
}
template <int Type>
void two_names_history_event_ct<Type>::unserialize_body(history_serial_c& in) {
  second_root = in.get16();
  second_location.sequence = in.get32();
  second_location.offset = in.get32();
  is_dir = in.get8();
}
template <int Type>
bool two_names_history_event_ct<Type>::_to_xml(xml_item_c* item) const {
  return item->set_attribute("sr", static_cast<unsigned short>(second_root)) != nullptr &&
         record_text(item, "s", second.c_str());
}
template <int Type>
void two_names_history_event_ct<Type>::set_second_name(const char* text) {
  // The stream appends, so the old text has to go first; a null text just leaves it empty.
  second.truncate(0);
  if (text) second << text;
}
template <int Type>
void two_names_history_event_ct<Type>::set_second_name_location(uint64_t v) { second_location = unpack_location(v); }
template <int Type>
uint64_t two_names_history_event_ct<Type>::second_name_location() const { return pack_location(second_location); }
// As above, one line for each two-name type value.
template class two_names_history_event_ct<6>;
template class two_names_history_event_ct<26>;
template class two_names_history_event_ct<27>;

change_attr_history_event_c::change_attr_history_event_c(journal_event_c& e) : journal_history_event_c(e) {
  if (auto* a = dynamic_cast<change_attributes_event_c*>(&e)) {
    attributes = a->mode;
  } else {
    ZKTR_ENTRY("change_attr_history_event_c::change_attr_history_event_c");
    ZKTR_PRINT(TR_ERROR, "change attribute event is NULL!\n");
  }
}
void change_attr_history_event_c::serialize_body(history_serial_c& out) const { out.put32(attributes); }
void change_attr_history_event_c::unserialize_body(history_serial_c& in) { attributes = in.get32(); }
bool change_attr_history_event_c::_to_xml(xml_item_c* item) const {
  return item->set_attribute("a", static_cast<unsigned int>(attributes)) != nullptr;
}

usr_history_event_c::usr_history_event_c(journal_event_c& e) : journal_history_event_c(e) {
  // Overrides the root index the base class copied from the event: this record belongs to no root.
  root_dir = no_root;
  if (auto* u = dynamic_cast<usr_event_c*>(&e)) {
    // The base class has already put the event's own name here, and << would add to it.
    name.truncate(0);
    name << u->history_name().c_str();
    number = u->user_id;
    kind = u->user_type;
  } else {
    ZKTR_ENTRY("usr_history_event_c::usr_history_event_c");
    ZKTR_PRINT(TR_ERROR, "usr event is NULL!\n");
  }
}
void usr_history_event_c::serialize_body(history_serial_c& out) const {
  out.put32(number);
  out.put32(kind);
}
void usr_history_event_c::unserialize_body(history_serial_c& in) {
  number = in.get32();
  kind = in.get32();
}
bool usr_history_event_c::_to_xml(xml_item_c* item) const {
  return item->set_attribute("j", static_cast<unsigned int>(number)) != nullptr &&
         item->set_attribute("y", static_cast<unsigned int>(kind)) != nullptr;
}

app_history_event_c::app_history_event_c(journal_event_c& e) : journal_history_event_c(e) {
  root_dir = no_root;
  if (auto* a = dynamic_cast<app_event_c*>(&e)) {
    // The category takes the place of the second name, so its text is kept by location like that
    // of a rename.
    second << a->category;
    number = a->app_id;
    kind = a->app_event_type;
  } else {
    ZKTR_ENTRY("app_history_event_c::app_history_event_c");
    ZKTR_PRINT(TR_ERROR, "app event is NULL!\n");
  }
}
void app_history_event_c::serialize_body(history_serial_c& out) const {
  // 4 + 4 + 4 + 4 = 16 bytes, which fills the 45-byte record; a further field would overflow it
  // and make write() fail.
  out.put32(second_location.sequence);
  out.put32(second_location.offset);
  out.put32(number);
  out.put32(kind);
}
void app_history_event_c::unserialize_body(history_serial_c& in) {
  second_location.sequence = in.get32();
  second_location.offset = in.get32();
  number = in.get32();
  kind = in.get32();
}
bool app_history_event_c::_to_xml(xml_item_c* item) const {
  return item->set_attribute("j", static_cast<unsigned int>(number)) != nullptr &&
         item->set_attribute("y", static_cast<unsigned int>(kind)) != nullptr && record_text(item, "s", second.c_str());
}
void app_history_event_c::set_second_name(const char* text) {
  second.truncate(0);
  if (text) second << text;
}
void app_history_event_c::set_second_name_location(uint64_t v) { second_location = unpack_location(v); }
uint64_t app_history_event_c::second_name_location() const { return pack_location(second_location); }

set_zero_data_history_event_c::set_zero_data_history_event_c(journal_event_c& e) : journal_history_event_c(e) {
  if (auto* z = dynamic_cast<set_zero_data_event_c*>(&e)) {
    offset = z->zero_offset;
    // The event gives an end position, the record keeps a length. From 4096 to 12288 gives 8192;
    // an end at or before the start gives 0, where the unsigned difference would wrap.
    length = z->zero_end > z->zero_offset ? z->zero_end - z->zero_offset : 0;
  } else {
    ZKTR_ENTRY("set_zero_data_history_event_c::set_zero_data_history_event_c");
    ZKTR_PRINT(TR_ERROR, "set_zero_data event is NULL!\n");
  }
}
void set_zero_data_history_event_c::serialize_body(history_serial_c& out) const {
  // Two 8-byte fields, again the full 16 bytes left after the common part.
  out.put64(offset);
  out.put64(length);
}
void set_zero_data_history_event_c::unserialize_body(history_serial_c& in) {
  offset = in.get64();
  length = in.get64();
}
bool set_zero_data_history_event_c::_to_xml(xml_item_c* item) const {
  return record_attr(item, "o", offset) && record_attr(item, "w", length);
}

// Creates the empty record whose class matches a type byte, ready for read(). The caller owns the
// object. Null means either a type not listed here or no memory, as nothrow new does not throw on
// a failed allocation. A new type needs a case here and a body of at most 16 bytes.
journal_history_event_c* new_history_event(int type) {
  switch (type) {
    case 0:
      return new (std::nothrow) create_history_event_c;
    case 1:
      return new (std::nothrow) open_history_event_c;
    case 2:
      return new (std::nothrow) write_history_event_c;
    case 3:
      return new (std::nothrow) truncate_history_event_c;
    case 4:
      return new (std::nothrow) close_history_event_c;
    case 5:
      return new (std::nothrow) remove_history_event_c;
    case 6:
      return new (std::nothrow) rename_history_event_c;
    case 7:
      return new (std::nothrow) change_attr_history_event_c;
    case 8:
      return new (std::nothrow) change_security_history_event_c;
    case 9:
      return new (std::nothrow) usr_history_event_c;
    case 10:
      return new (std::nothrow) app_history_event_c;
    case 22:
      return new (std::nothrow) set_zero_data_history_event_c;
    case 26:
      return new (std::nothrow) hardlink_history_event_c;
    case 27:
      return new (std::nothrow) softlink_history_event_c;
    default:
      return nullptr;
  }
}
