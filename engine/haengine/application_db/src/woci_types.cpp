/*
 * Holds the buffers that the columns of a query are read into and turns their raw bytes into C++
 * values. A field owns one block of equally wide elements and a null indicator for each; its
 * current index picks the row that the readers, the null test and the display text look at. A
 * record owns its fields and moves their indexes together, which keeps the columns on the same
 * row. The factory clones a prototype of the wanted kind and then sets name, array length and
 * element size. These setters can replace the value buffer, so a pointer for the OCI client has to
 * be taken after them.
 */
#include "application_db/woci_types.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "mtk/mix.h"
#include "platform/clock.h"
#include "platform/oci.h"

// Several OCI text codes fall together into one kind. A code outside the list gives kind_none, for
// which a field has width 0 and no value buffer.
int32_t woci_n::get_type_by_oci(int32_t oci_type) {
  switch (oci_type) {
    case oci::sqlt_chr:
    case oci::sqlt_str:
    case oci::sqlt_vcs:
    case oci::sqlt_afc:
      return kind_text;
    case oci::sqlt_num:
      return kind_number;
    case oci::sqlt_int:
      return kind_integer;
    case oci::sqlt_flt:
      return kind_float;
    case oci::sqlt_dat:
      return kind_date;
    case oci::sqlt_uin:
      return kind_unsigned;
    default:
      return kind_none;
  }
}

// Writes the time as 14 digits in UTC, replacing what out held; a null pointer means now. struct
// tm counts years from 1900 and months from 0, so tm_year 100 and tm_mon 0 come out as 200001.
void woci_n::format_time(utl_stream_c& out, const time_t* when) {
  const int64_t t = when ? int64_t(*when) : int64_t(plat::wall_now());
  struct tm c {};
  mix_n::gmtime_r(&t, &c);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4d%.2d%.2d%.2d%.2d%.2d", c.tm_year + 1900, c.tm_mon + 1, c.tm_mday, c.tm_hour,
                c.tm_min, c.tm_sec);
  out.truncate(0);
  out << buf;
}

// ---- woci_field_c ----

woci_field_c::woci_field_c(int32_t oci_type, uint32_t array_size, uint32_t element_size)
    : _oci_type(oci_type), _element_size(element_size), _array_size(array_size) {
  _allocate();
}

woci_field_c::~woci_field_c() {
  delete[] _indicators;
  delete[] _values;
}

// Only text takes its width from the element size; the other kinds have a fixed one, whatever size
// was set. A number takes 8 bytes because it is kept as a double.
uint32_t woci_field_c::_element_width() const {
  switch (get_field_woci_type()) {
    case woci_n::kind_integer:
    case woci_n::kind_unsigned:
    case woci_n::kind_float:
      return 4;
    case woci_n::kind_number:
    case woci_n::kind_date:
      return 8;
    case woci_n::kind_text:
      return _element_size;
    default:
      return 0;
  }
}

void woci_field_c::_allocate() {
  delete[] _indicators;
  delete[] _values;
  // At least one indicator is allocated, so the pointer is valid even for an empty array. Zeroed
  // indicators mean "not null" until a fetch writes them.
  _indicators = new int16_t[_array_size ? _array_size : 1]();
  // The product is taken in 64 bits, since width times array length can exceed 32.
  const uint64_t bytes = uint64_t(_element_width()) * _array_size;
  _values = bytes ? new unsigned char[bytes]() : nullptr;
}

// OCI marks a null value with the indicator -1. An index past the array counts as not null, and
// the readers then get no element.
bool woci_field_c::is_null() const { return _current < _array_size && _indicators[_current] == -1; }

const unsigned char* woci_field_c::_current_element() const {
  if (!_values || _current >= _array_size) return nullptr;
  return _values + uint64_t(_current) * _element_width();
}

// The pointer leads into the field's own buffer, so the next fetch or a resize makes it stale. A
// field of another kind gives the empty string.
const char* woci_field_c::get_field_string_value() {
  const unsigned char* at = _current_element();
  if (get_field_woci_type() != woci_n::kind_text || !at || !_element_size) return "";
  // The define leaves room for the terminator; a client that fills the
  // whole element is cut at its last byte rather than read past it.
  auto* text = const_cast<unsigned char*>(at);
  text[_element_size - 1] = 0;
  return reinterpret_cast<const char*>(text);
}

namespace {

// Copies the bytes rather than casting the pointer, which avoids any demand on alignment. If there
// is no current element, or it is narrower than T, the result is zero: an 8-byte read of a 4-byte
// field gives 0.
template <class T>
T woci_read_as(const woci_field_c& field) {
  T v{};
  const unsigned char* at = field._current_element();
  if (at && field._element_width() >= sizeof(T)) std::memcpy(&v, at, sizeof(T));
  return v;
}

oci::date_s woci_date_of(const woci_field_c& field) {
  oci::date_s d{};
  const unsigned char* at = field._current_element();
  if (at && field.get_field_woci_type() == woci_n::kind_date) std::memcpy(&d, at, sizeof d);
  return d;
}

// A double truncated into T's range.
template <class T>
T woci_truncated(double d) {
  // NaN compares unequal to itself and becomes 0. The limits are tested before the cast because
  // converting an out-of-range double is undefined: for int32_t, -3.7 gives -3 and 3e9 gives
  // 2147483647.
  if (!(d == d)) return 0;
  if (d <= double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (d >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return T(d);
}

}  // namespace

void woci_field_c::get_display_string(utl_stream_c& out, bool with_names) {
  if (with_names) out << _name << ": ";
  const unsigned char* at = _current_element();
  // A null value prints nothing after its name, not even the closing space.
  if (is_null() || !at) return;
  switch (get_field_woci_type()) {
    case woci_n::kind_text:
      out << get_field_string_value();
      break;
    case woci_n::kind_float:
      out << double(woci_read_as<float>(*this));
      break;
    case woci_n::kind_number:
      out << woci_read_as<double>(*this);
      break;
    case woci_n::kind_unsigned:
      out << (unsigned int)woci_read_as<uint32_t>(*this);
      break;
    case woci_n::kind_integer:
      out << int(woci_read_as<int32_t>(*this));
      break;
    case woci_n::kind_date: {
      const oci::date_s d = woci_date_of(*this);
      out << "'" << int(d.day) << "\\" << int(d.month) << "\\" << int(d.year) << " " << int(d.hour) << ":"
          << int(d.minute) << ":" << int(d.second);
      break;
    }
    default:
      return;
  }
  out << ' ';
}

void woci_field_c::_set_field_name(const char* name) {
  _name = utl_stream_c();
  _name << (name ? name : "");
}

// Gives new zeroed storage to text fields only, as the width of other kinds does not depend on the
// size. The indicators stay, because the array length is unchanged.
void woci_field_c::_set_field_size(uint32_t bytes) {
  _element_size = bytes;
  if (get_field_woci_type() != woci_n::kind_text) return;
  delete[] _values;
  const uint64_t total = uint64_t(_array_size) * _element_size;
  _values = total ? new unsigned char[total]() : nullptr;
}

void woci_field_c::_set_field_array_size(uint32_t elements) {
  _array_size = elements;
  _current = 0;
  _allocate();
}

// Stops at the last element instead of running past it, so one call too many repeats the last row.
void woci_field_c::_incr_array_indx() {
  if (_current + 1 < _array_size) ++_current;
}

void woci_field_c::_incr_array_indx(bool to_first) {
  if (to_first)
    _current = 0;
  else
    _incr_array_indx();
}

// Copies type, sizes and name but no values: the clone starts with zeroed buffers of its own.
woci_field_c* woci_field_c::_clone() const {
  auto* f = new woci_field_c(_oci_type, _array_size, _element_size);
  f->_name << _name;
  return f;
}

// ---- readers ----

uint32_t& operator<<(uint32_t& target, woci_field_c& field) {
  if (field.get_field_woci_type() == woci_n::kind_number)
    target = woci_truncated<uint32_t>(woci_read_as<double>(field));
  else
    target = woci_read_as<uint32_t>(field);
  return target;
}

int32_t& operator<<(int32_t& target, woci_field_c& field) {
  if (field.get_field_woci_type() == woci_n::kind_number)
    target = woci_truncated<int32_t>(woci_read_as<double>(field));
  else
    target = woci_read_as<int32_t>(field);
  return target;
}

// Keeps the low 16 bits: an integer field holding 70000 gives 4464.
int16_t& operator<<(int16_t& target, woci_field_c& field) {
  target = int16_t(woci_read_as<uint32_t>(field) & 0xFFFF);
  return target;
}

uint16_t& operator<<(uint16_t& target, woci_field_c& field) {
  target = uint16_t(woci_read_as<uint32_t>(field) & 0xFFFF);
  return target;
}

long& operator<<(long& target, woci_field_c& field) {
  target = woci_read_as<int32_t>(field);
  return target;
}

uint64_t& operator<<(uint64_t& target, woci_field_c& field) {
  target = woci_read_as<uint64_t>(field);
  return target;
}

// The target has to hold the text and its terminator, which is at most the field's element size,
// or one byte for a field that is not text.
char* operator<<(char* target, woci_field_c& field) {
  const char* text = field.get_field_string_value();
  std::memcpy(target, text, std::strlen(text) + 1);
  return target;
}

// struct tm counts months from 0 and years from 1900, hence the shifts. The -1 leaves it to mktime
// to work out daylight saving.
struct tm& operator<<(struct tm& target, woci_field_c& field) {
  const oci::date_s d = woci_date_of(field);
  target = {};
  target.tm_mday = d.day;
  target.tm_mon = d.month - 1;
  target.tm_year = d.year - 1900;
  target.tm_hour = d.hour;
  target.tm_min = d.minute;
  target.tm_sec = d.second;
  target.tm_isdst = -1;
  return target;
}

// ---- woci_record_c ----

woci_record_c::~woci_record_c() { _fields.delete_all(); }

// Positions count from 1 here, while get_name_of_field counts from 0; position 0 gives null.
woci_field_c* woci_record_c::operator[](uint32_t position) { return position ? _fields.at(size_t(position) - 1) : nullptr; }

const char* woci_record_c::get_name_of_field(uint32_t index) {
  woci_field_c* f = _fields.at(index);
  return f ? f->get_field_name() : nullptr;
}

// The match is case-sensitive, and of two columns with the same name the first is returned.
woci_field_c* woci_record_c::get_field_by_name(const char* name) {
  if (!name) return nullptr;
  for (size_t i = 0; i < _fields.count(); ++i) {
    woci_field_c* f = _fields.at(i);
    if (std::strcmp(f->get_field_name(), name) == 0) return f;
  }
  return nullptr;
}

void woci_record_c::get_display_string(utl_stream_c& out, bool with_names) {
  for (size_t i = 0; i < _fields.count(); ++i) _fields.at(i)->get_display_string(out, with_names);
}

void woci_record_c::_set_fields_array_indx() {
  for (size_t i = 0; i < _fields.count(); ++i) _fields.at(i)->_incr_array_indx();
}

void woci_record_c::_set_fields_array_indx(bool to_first) {
  for (size_t i = 0; i < _fields.count(); ++i) _fields.at(i)->_incr_array_indx(to_first);
}

// ---- woci_field_factory_c ----

woci_field_factory_c::woci_field_factory_c()
    : _integer(oci::sqlt_int, 1, 4), _number(oci::sqlt_num, 1, 8), _unsigned(oci::sqlt_uin, 1, 4),
      _float(oci::sqlt_flt, 1, 4), _text(oci::sqlt_str, 1, 1), _date(oci::sqlt_dat, 1, 8) {}

woci_field_factory_c::~woci_field_factory_c() = default;

// The text codes share one prototype, so a clone made for any of them carries the type sqlt_str.
woci_field_c* woci_field_factory_c::_clone(int32_t oci_type) const {
  switch (oci_type) {
    case oci::sqlt_chr:
    case oci::sqlt_str:
    case oci::sqlt_vcs:
    case oci::sqlt_afc:
      return _text._clone();
    case oci::sqlt_num:
      return _number._clone();
    case oci::sqlt_int:
      return _integer._clone();
    case oci::sqlt_flt:
      return _float._clone();
    case oci::sqlt_dat:
      return _date._clone();
    case oci::sqlt_uin:
      return _unsigned._clone();
    default:
      return nullptr;
  }
}

// Returns null for a type without a prototype, and the caller has to test for it. Otherwise the
// new field belongs to the caller until it is put into a record.
woci_field_c* woci_field_factory_c::_clone(int32_t oci_type, uint32_t element_size, const char* name,
                                           uint32_t array_size) const {
  woci_field_c* f = _clone(oci_type);
  if (!f) return nullptr;
  f->_set_field_name(name);
  f->_set_field_array_size(array_size);
  f->_set_field_size(element_size);
  return f;
}
