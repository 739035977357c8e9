#include "application_db/wsql_types.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstring>
#include <limits>

#include "platform/utf.h"

int32_t wsql_n::get_type(int32_t sql_type) {
  switch (sql_type) {
    case SQL_WCHAR:
    case SQL_CHAR:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
      return kind_text;
    case SQL_BIGINT:
    case SQL_NUMERIC:
    case SQL_DECIMAL:
      return kind_numeric;
    case SQL_INTEGER:
    case SQL_SMALLINT:
      return kind_integer;
    case SQL_FLOAT:
      return kind_float;
    case SQL_DOUBLE:
      return kind_double;
    default:
      return kind_none;
  }
}

// ---- wsql_field_c ----

wsql_field_c::wsql_field_c(int32_t sql_type, uint64_t array_size, uint64_t element_size)
    : _sql_type(sql_type), _element_size(element_size), _array_size(array_size) {
  _allocate();
}

wsql_field_c::~wsql_field_c() {
  delete[] _indicators;
  delete[] _values;
}

uint64_t wsql_field_c::_element_width() const {
  switch (get_field_sql_type()) {
    case wsql_n::kind_integer:
    case wsql_n::kind_float:
      return 4;
    case wsql_n::kind_numeric:
    case wsql_n::kind_double:
      return 8;
    case wsql_n::kind_text:
      return _element_size;
    default:
      return 0;
  }
}

void wsql_field_c::_allocate() {
  delete[] _indicators;
  delete[] _values;
  _indicators = new int64_t[_array_size ? _array_size : 1]();
  const uint64_t bytes = _element_width() * _array_size;
  _values = bytes ? new unsigned char[bytes]() : nullptr;
  _text.clear();
}

bool wsql_field_c::is_null() const { return _current < _array_size && _indicators[_current] == SQL_NULL_DATA; }

const unsigned char* wsql_field_c::_current_element() const {
  if (!_values || _current >= _array_size) return nullptr;
  return _values + _current * _element_width();
}

std::string wsql_field_c::_text_of(const unsigned char* at) const {
  const uint64_t units = _element_width() / 2;
  if (!at || !units) return {};
  // Within the element: the driver's terminator may be missing.
  std::u16string text;
  for (uint64_t i = 0; i < units; ++i) {
    char16_t c;
    std::memcpy(&c, at + i * 2, 2);
    if (!c) break;
    text += c;
  }
  return plat::utf16_to_utf8(text);
}

const char* wsql_field_c::get_field_string_value() {
  _text = _text_of(_current_element());
  return _text.c_str();
}

void wsql_field_c::get_display_string(utl_stream_c& out, bool with_names) {
  if (with_names) out << _name << ": ";
  const unsigned char* at = _current_element();
  if (is_null() || !at) return;
  switch (get_field_sql_type()) {
    case wsql_n::kind_text:
      out << get_field_string_value();
      break;
    case wsql_n::kind_float: {
      float f;
      std::memcpy(&f, at, 4);
      out << double(f);
      break;
    }
    case wsql_n::kind_numeric:
    case wsql_n::kind_double: {
      double d;
      std::memcpy(&d, at, 8);
      out << d;
      break;
    }
    case wsql_n::kind_integer: {
      int32_t i;
      std::memcpy(&i, at, 4);
      out << int(i);
      break;
    }
    default:
      return;
  }
  out << ' ';
}

void wsql_field_c::_set_field_name(const char* name) {
  _name = utl_stream_c();
  _name << name;
}

void wsql_field_c::_set_field_size(uint64_t bytes) {
  _element_size = bytes;
  if (get_field_sql_type() != wsql_n::kind_text) return;
  delete[] _values;
  const uint64_t total = _array_size * _element_size;
  _values = total ? new unsigned char[total]() : nullptr;
  _text.clear();
}

void wsql_field_c::_set_field_array_size(uint64_t elements) {
  _array_size = elements;
  _current = 0;
  _allocate();
}

void wsql_field_c::_incr_array_indx() {
  if (_current + 1 < _array_size) ++_current;
}

void wsql_field_c::_incr_array_indx(bool to_first) {
  if (to_first)
    _current = 0;
  else
    _incr_array_indx();
}

wsql_field_c* wsql_field_c::_clone() const {
  auto* f = new wsql_field_c(_sql_type, _array_size, _element_size);
  f->_name << _name;
  return f;
}

// ---- readers ----

namespace {

template <class T>
T wsql_read_as(wsql_field_c& field) {
  T v{};
  const unsigned char* at = field._current_element();
  if (at && field._element_width() >= sizeof(T)) std::memcpy(&v, at, sizeof(T));
  return v;
}

// The element as a double whatever its kind (0 for text and none).
double wsql_number_of(wsql_field_c& field) {
  switch (field.get_field_sql_type()) {
    case wsql_n::kind_integer:
      return wsql_read_as<int32_t>(field);
    case wsql_n::kind_float:
      return wsql_read_as<float>(field);
    case wsql_n::kind_numeric:
    case wsql_n::kind_double:
      return wsql_read_as<double>(field);
    default:
      return 0;
  }
}

// A double truncated into T's range.
template <class T>
T wsql_truncated(double d) {
  if (!(d == d)) return 0;
  if (d <= double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (d >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return T(d);
}

}  // namespace

uint32_t& operator<<(uint32_t& target, wsql_field_c& field) {
  if (field.get_field_sql_type() == wsql_n::kind_numeric)
    target = wsql_truncated<uint32_t>(wsql_read_as<double>(field));
  else
    target = wsql_read_as<uint32_t>(field);
  return target;
}

int32_t& operator<<(int32_t& target, wsql_field_c& field) {
  target = wsql_truncated<int32_t>(wsql_number_of(field));
  return target;
}

int16_t& operator<<(int16_t& target, wsql_field_c& field) {
  target = int16_t(wsql_read_as<uint32_t>(field) & 0xFFFF);
  return target;
}

uint16_t& operator<<(uint16_t& target, wsql_field_c& field) {
  target = uint16_t(wsql_read_as<uint32_t>(field) & 0xFFFF);
  return target;
}

long& operator<<(long& target, wsql_field_c& field) {
  target = wsql_read_as<int32_t>(field);
  return target;
}

uint64_t& operator<<(uint64_t& target, wsql_field_c& field) {
  target = field._element_width() >= 8 ? wsql_read_as<uint64_t>(field) : wsql_read_as<uint32_t>(field);
  return target;
}

std::string& operator<<(std::string& target, wsql_field_c& field) {
  target = field.get_field_string_value();
  return target;
}

utl_stream_c& operator<<(utl_stream_c& target, wsql_field_c& field) {
  target << field._text_of(static_cast<const unsigned char*>(field._get_pointer())).c_str();
  return target;
}

// ---- wsql_record_c ----

wsql_record_c::~wsql_record_c() { _fields.delete_all(); }

wsql_field_c* wsql_record_c::operator[](uint64_t position) {
  return _fields.at(size_t(position) - 1);
}

const char* wsql_record_c::get_name_of_field(uint64_t index) {
  wsql_field_c* f = _fields.at(index);
  return f ? f->get_field_name() : nullptr;
}

wsql_field_c* wsql_record_c::get_field_by_name(const char* name) {
  if (!name) return nullptr;
  for (size_t i = 0; i < _fields.count(); ++i) {
    wsql_field_c* f = _fields.at(i);
    if (std::strcmp(f->get_field_name(), name) == 0) return f;
  }
  return nullptr;
}

void wsql_record_c::get_display_string(utl_stream_c& out, bool with_names) {
  for (size_t i = 0; i < _fields.count(); ++i) _fields.at(i)->get_display_string(out, with_names);
}

void wsql_record_c::_set_fields_array_indx() {
  for (size_t i = 0; i < _fields.count(); ++i) _fields.at(i)->_incr_array_indx();
}

void wsql_record_c::_set_fields_array_indx(bool to_first) {
  for (size_t i = 0; i < _fields.count(); ++i) _fields.at(i)->_incr_array_indx(to_first);
}

// ---- wsql_field_factory_c ----

wsql_field_factory_c::wsql_field_factory_c()
    : _integer(SQL_INTEGER, 1, 4), _numeric(SQL_NUMERIC, 1, 8), _float(SQL_FLOAT, 1, 4), _double(SQL_DOUBLE, 1, 8),
      _text(SQL_CHAR, 1, 1) {}

wsql_field_factory_c::~wsql_field_factory_c() = default;

wsql_field_c* wsql_field_factory_c::_clone(int32_t sql_type) const {
  switch (sql_type) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
    case SQL_WVARCHAR:
    case SQL_WCHAR:
      return _text._clone();
    case SQL_NUMERIC:
    case SQL_DECIMAL:
    case SQL_BIGINT:
      return _numeric._clone();
    case SQL_INTEGER:
    case SQL_SMALLINT:
      return _integer._clone();
    case SQL_FLOAT:
    case SQL_REAL:
      return _float._clone();
    case SQL_DOUBLE:
      return _double._clone();
    default:
      return nullptr;
  }
}

wsql_field_c* wsql_field_factory_c::_get_new_field(int32_t sql_type, uint64_t element_size, const char* name,
                                                   uint64_t array_size) const {
  wsql_field_c* f = _clone(sql_type);
  if (!f) return nullptr;
  f->_set_field_name(name);
  f->_set_field_array_size(array_size);
  f->_set_field_size(element_size);
  return f;
}
