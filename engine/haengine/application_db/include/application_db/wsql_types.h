// The rows an ODBC select statement delivers: a wsql_record_c of
// wsql_field_c objects, one per bound result column, each with the column's
// name, its type, a value buffer of array-size elements and their null
// indicators. Fields are cloned from the prototypes of a
// wsql_field_factory_c; wsql_n::get_type gives the value kind of a type.
//
//   wsql_record_c* row = select->fetch();
//   uint32_t id = 0;
//   if (wsql_field_c* f = row->get_field_by_name("id"); f && !f->is_null()) id << *f;
#pragma once
#include <cstdint>
#include <string>

#include "utl/array.h"
#include "utl/stream.h"

namespace wsql_n {

// Value kinds of fields.
enum : int32_t { kind_none = 0, kind_integer = 1, kind_numeric = 2, kind_float = 3, kind_double = 4, kind_text = 5 };

// The value kind of an ODBC SQL type.
int32_t get_type(int32_t sql_type);

}  // namespace wsql_n

class wsql_field_c {
 public:
  wsql_field_c(int32_t sql_type, uint64_t array_size, uint64_t element_size);
  virtual ~wsql_field_c();
  wsql_field_c(const wsql_field_c&) = delete;
  wsql_field_c& operator=(const wsql_field_c&) = delete;

  // The current element's indicator is SQL_NULL_DATA.
  bool is_null() const;
  const char* get_field_name() const { return _name.c_str(); }
  int32_t get_field_type() const { return _sql_type; }
  int32_t get_field_sql_type() const { return wsql_n::get_type(_sql_type); }
  uint64_t get_field_size() const { return _element_size; }
  uint64_t get_field_array_size() const { return _array_size; }
  uint32_t get_current_index() const { return _current; }
  // The current text element as UTF-8, valid until the next call or the
  // field's end; the indicator is not looked at.
  const char* get_field_string_value();
  // Appends "name: " (with names) and, unless null, the value and a blank.
  void get_display_string(utl_stream_c& out, bool with_names);

  // The value buffer (null for kind 0) and the indicator array.
  void* _get_pointer() { return get_field_sql_type() == wsql_n::kind_none ? nullptr : _values; }
  int64_t* _get_null_ind() { return _indicators; }
  // The current element's bytes within the value buffer.
  const unsigned char* _current_element() const;
  uint64_t _element_width() const;
  // The UTF-8 form of the text element at `at`, read up to its terminator
  // within the element.
  std::string _text_of(const unsigned char* at) const;

  void _set_field_name(const char* name);
  void _set_field_size(uint64_t bytes);
  void _set_field_array_size(uint64_t elements);
  void _incr_array_indx();
  void _incr_array_indx(bool to_first);
  // A copy of name, type and sizes with fresh zeroed buffers.
  wsql_field_c* _clone() const;

 private:
  void _allocate();

  utl_stream_c _name;
  int32_t _sql_type;
  uint64_t _element_size;
  int64_t* _indicators = nullptr;
  uint64_t _array_size;
  uint32_t _current = 0;
  unsigned char* _values = nullptr;
  std::string _text;
};

// Copies the current element into a caller's variable.
uint32_t& operator<<(uint32_t& target, wsql_field_c& field);
int32_t& operator<<(int32_t& target, wsql_field_c& field);
int16_t& operator<<(int16_t& target, wsql_field_c& field);
uint16_t& operator<<(uint16_t& target, wsql_field_c& field);
long& operator<<(long& target, wsql_field_c& field);
uint64_t& operator<<(uint64_t& target, wsql_field_c& field);
std::string& operator<<(std::string& target, wsql_field_c& field);
utl_stream_c& operator<<(utl_stream_c& target, wsql_field_c& field);

class wsql_record_c {
 public:
  wsql_record_c() = default;
  virtual ~wsql_record_c();
  wsql_record_c(const wsql_record_c&) = delete;
  wsql_record_c& operator=(const wsql_record_c&) = delete;

  uint64_t num_of_fields() const { return _fields.count(); }
  // Position from 1; null outside.
  wsql_field_c* operator[](uint64_t position);
  // Position from 0; null outside.
  const char* get_name_of_field(uint64_t index);
  // The first field of exactly that name (case matters), or null.
  wsql_field_c* get_field_by_name(const char* name);
  void get_display_string(utl_stream_c& out, bool with_names);

  void _insert_field(wsql_field_c* field) { _fields.add(field); }
  void _reset() { _fields.delete_all(); }
  void _set_fields_array_indx();
  void _set_fields_array_indx(bool to_first);

 private:
  array_ct<wsql_field_c> _fields;
};

class wsql_field_factory_c {
 public:
  wsql_field_factory_c();
  virtual ~wsql_field_factory_c();
  wsql_field_factory_c(const wsql_field_factory_c&) = delete;
  wsql_field_factory_c& operator=(const wsql_field_factory_c&) = delete;

  // A copy of the prototype for a column type; null for a type outside the table.
  wsql_field_c* _clone(int32_t sql_type) const;
  // _clone, then name, array size and element size set in this order.
  wsql_field_c* _get_new_field(int32_t sql_type, uint64_t element_size, const char* name, uint64_t array_size) const;

 private:
  wsql_field_c _integer;
  wsql_field_c _numeric;
  wsql_field_c _float;
  wsql_field_c _double;
  wsql_field_c _text;
};
