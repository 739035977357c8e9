/*
 * Turns the XML attributes of one rewind event into a typed object and writes such an object back
 * out as attributes. create picks the class from the event type, init_from_xml then reads the
 * common fields and hands over to that class's _from_xml, and save_to_xml does the same in the
 * other direction through _to_xml. The type comes from create alone and is not read from the item,
 * so the object must be created with the right type before it is filled.
 */
#include "history/event_rewind_view.h"

#include "journal/journal_event_types.h"
#include "utl/value.h"
#include "utl/xml_item.h"

namespace {

// A required unsigned key within max; false when absent or out of range.
bool read_number(const xml_item_c* item, const char* key, uint64_t max, uint64_t* out) {
  const labeled_value_c* a = item ? item->get_attribute(key) : nullptr;
  if (!a) return false;
  // The conversion runs on a copy, and its error state can be tested only after as_uint64 has run.
  value_c v(*a);
  const uint64_t n = v.as_uint64();
  if (v.is_error() || n > max) return false;
  *out = n;
  return true;
}

// The limit is T's largest value, so T must be unsigned: a uint32_t field takes 4294967295 and
// rejects 4294967296 instead of cutting it to 0.
template <class T>
bool read_as(const xml_item_c* item, const char* key, T* out) {
  uint64_t n = 0;
  if (!read_number(item, key, static_cast<T>(~T(0)), &n)) return false;
  *out = static_cast<T>(n);
  return true;
}

bool read_text(const xml_item_c* item, const char* key, std::string* out) {
  const char* text = item ? item->attribute_text(key) : nullptr;
  if (!text) return false;
  *out = text;
  return true;
}

bool put(xml_item_c* item, const char* key, uint64_t v) {
  return item->set_attribute(key, static_cast<unsigned long long>(v)) != nullptr;
}
bool put(xml_item_c* item, const char* key, const char* text) { return item->set_attribute(key, text ? text : "") != nullptr; }

}  // namespace

std::unique_ptr<event_rewind_view_c> event_rewind_view_c::create(unsigned type) {
  const auto code = static_cast<uint8_t>(type);
  // The switch tests the full type, not the narrowed code: 257 is compared as 257, although code
  // would hold 1.
  switch (type) {
    case jtype::create:
    case jtype::open:
    case jtype::close:
    case jtype::remove:
      return std::make_unique<plain_event_rewind_view_c>(code);
    case jtype::write:
    case jtype::set_zero_data:
      return std::make_unique<write_event_rewind_view_c>(code);
    case jtype::truncate:
    case jtype::undo_truncate:
    case jtype::undo_truncate_write:
      return std::make_unique<trunc_event_rewind_view_c>(code);
    case jtype::rename:
    case jtype::hard_link:
      return std::make_unique<rename_event_rewind_view_c>(code);
    case jtype::change_attributes:
    case jtype::change_security:
      return std::make_unique<change_attr_event_rewind_view_c>(code);
    case jtype::user:
      return std::make_unique<usr_event_rewind_view_c>();
    case jtype::application:
      return std::make_unique<app_event_rewind_view_c>();
    default:
      return nullptr;
  }
}

bool event_rewind_view_c::init_from_xml(const xml_item_c* item) {
  _aggr_type = no_aggregation;
  set_flags(outside);
  // A null item already fails in the first read, so the direct use of item below is reached only
  // with a real one. On failure, fields read before the bad one keep their new values.
  if (!read_as(item, "i", &_id) || !read_as(item, "t", &_time) || !read_as(item, "r", &_root) ||
      !read_text(item, "n", &_name))
    return false;
  // Unlike the keys above, this one is optional.
  if (const labeled_value_c* d = item->get_attribute("d")) {
    value_c v(*d);
    if (v.as_bool()) set_flags(directory);
  }
  return _from_xml(item);
}

bool event_rewind_view_c::save_to_xml(xml_item_c* item) const {
  if (!item) return false;
  put(item, "ID", _id);
  put(item, "Name", _name.c_str());
  put(item, "AggrData", aggr_data());
  put(item, "Type", _type);
  put(item, "RDirID", _root);
  put(item, "AggrType", _aggr_type);
  put(item, "Flags", _flags);
  put(item, "Time", _time);
  // The type's own fields use the same keys in both directions, while the common ones above have
  // longer names than init_from_xml reads.
  _to_xml(item);
  return true;
}

bool write_event_rewind_view_c::_to_xml(xml_item_c* item) const { return put(item, "o", _offset) && put(item, "w", _length); }
bool write_event_rewind_view_c::_from_xml(const xml_item_c* item) {
  if (!read_as(item, "o", &_offset)) return false;
  if (type() == jtype::set_zero_data) return read_as(item, "w", &_length);
  // Lengths of the other type are held to 32 bits: 4294967296 fails here, whereas set_zero_data is
  // limited only by the range of _length itself.
  uint32_t length = 0;
  if (!read_as(item, "w", &length)) return false;
  _length = length;
  return true;
}

bool trunc_event_rewind_view_c::_to_xml(xml_item_c* item) const { return put(item, "o", _size); }
bool trunc_event_rewind_view_c::_from_xml(const xml_item_c* item) { return read_as(item, "o", &_size); }

bool rename_event_rewind_view_c::_to_xml(xml_item_c* item) const {
  return put(item, "sr", _second_root) && put(item, "s", _second.c_str());
}
bool rename_event_rewind_view_c::_from_xml(const xml_item_c* item) {
  return read_as(item, "sr", &_second_root) && read_text(item, "s", &_second);
}

bool change_attr_event_rewind_view_c::_to_xml(xml_item_c* item) const { return put(item, _key(), _value); }
bool change_attr_event_rewind_view_c::_from_xml(const xml_item_c* item) { return read_as(item, _key(), &_value); }

bool usr_event_rewind_view_c::_to_xml(xml_item_c* item) const { return put(item, "j", _first) && put(item, "y", _second); }
bool usr_event_rewind_view_c::_from_xml(const xml_item_c* item) {
  return read_as(item, "j", &_first) && read_as(item, "y", &_second);
}

bool app_event_rewind_view_c::_to_xml(xml_item_c* item) const {
  return usr_event_rewind_view_c::_to_xml(item) && put(item, "s", _text.c_str());
}
bool app_event_rewind_view_c::_from_xml(const xml_item_c* item) {
  // The qualified call reads the two numbers through the base class; unqualified, it would call
  // this override again without end.
  return usr_event_rewind_view_c::_from_xml(item) && read_text(item, "s", &_text);
}
