// The rows an Oracle select statement delivers: a woci_record_c of
// woci_field_c objects, one per defined select-list column, each with the
// column's name, its OCI external type, a value buffer of array-size
// elements and their 16-bit null indicators. Fields are cloned from the
// prototypes of a woci_field_factory_c; woci_n::get_type_by_oci gives the
// value kind of an external type.
//
//   woci_record_c* row = select->fetch();
//   uint32_t block = 0;
//   if (woci_field_c* f = row->get_field_by_name("VALUE"); f && !f->is_null()) block << *f;
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "utl/array.h"
#include "utl/stream.h"

namespace woci_n {

// Value kinds of fields.
enum : int32_t { kind_none = 0, kind_integer = 1, kind_number = 2, kind_unsigned = 3, kind_float = 4, kind_text = 5,
                 kind_date = 6 };

// The value kind of an OCI external type.
int32_t get_type_by_oci(int32_t oci_type);

// Writes the time (now when null) as UTC "YYYYMMDDhhmmss" into out,
// replacing its text.
void format_time(utl_stream_c& out, const time_t* when = nullptr);

}  // namespace woci_n

class woci_field_c {
 public:
  woci_field_c(int32_t oci_type, uint32_t array_size, uint32_t element_size);
  virtual ~woci_field_c();
  woci_field_c(const woci_field_c&) = delete;
  woci_field_c& operator=(const woci_field_c&) = delete;

  // The current element's indicator is -1.
  bool is_null() const;
  const char* get_field_name() const { return _name.c_str(); }
  int32_t get_field_type() const { return _oci_type; }
  int32_t get_field_woci_type() const { return woci_n::get_type_by_oci(_oci_type); }
  uint32_t get_field_size() const { return _element_size; }
  uint32_t get_field_array_size() const { return _array_size; }
  uint32_t get_current_index() const { return _current; }
  // The current text element in place (as fetched, no copy); the indicator
  // is not looked at. Empty for a field without text.
  const char* get_field_string_value();
  // Appends "name: " (with names) and, unless null, the value and a blank.
  void get_display_string(utl_stream_c& out, bool with_names);

  // The value buffer (null for kind 0) and the indicator array, as the
  // define call takes them.
  void* _get_pointer() { return get_field_woci_type() == woci_n::kind_none ? nullptr : _values; }
  int16_t* _set_null_ind() { return _indicators; }
  // The current element's bytes within the value buffer, or null.
  const unsigned char* _current_element() const;
  uint32_t _element_width() const;

  void _set_field_name(const char* name);
  void _set_field_size(uint32_t bytes);
  void _set_field_array_size(uint32_t elements);
  void _incr_array_indx();
  void _incr_array_indx(bool to_first);
  // A copy of name, type and sizes with fresh zeroed buffers.
  woci_field_c* _clone() const;

 private:
  void _allocate();

  utl_stream_c _name;
  int32_t _oci_type;
  uint32_t _element_size;
  int16_t* _indicators = nullptr;
  uint32_t _array_size;
  uint32_t _current = 0;
  unsigned char* _values = nullptr;
};

// Copies the current element into a caller's variable.
uint32_t& operator<<(uint32_t& target, woci_field_c& field);
int32_t& operator<<(int32_t& target, woci_field_c& field);
int16_t& operator<<(int16_t& target, woci_field_c& field);
uint16_t& operator<<(uint16_t& target, woci_field_c& field);
long& operator<<(long& target, woci_field_c& field);
uint64_t& operator<<(uint64_t& target, woci_field_c& field);
// The text element up to its terminator within the element; the buffer
// holds at least the field's element size.
char* operator<<(char* target, woci_field_c& field);
// From a date element; the daylight-saving flag -1.
struct tm& operator<<(struct tm& target, woci_field_c& field);

class woci_record_c {
 public:
  woci_record_c() = default;
  virtual ~woci_record_c();
  woci_record_c(const woci_record_c&) = delete;
  woci_record_c& operator=(const woci_record_c&) = delete;

  uint32_t num_of_fields() const { return uint32_t(_fields.count()); }
  // Position from 1; null outside.
  woci_field_c* operator[](uint32_t position);
  // Position from 0; null outside.
  const char* get_name_of_field(uint32_t index);
  // The first field of exactly that name (case matters), or null.
  woci_field_c* get_field_by_name(const char* name);
  void get_display_string(utl_stream_c& out, bool with_names);

  void _insert_field(woci_field_c* field) { _fields.add(field); }
  void _reset() { _fields.delete_all(); }
  void _set_fields_array_indx();
  void _set_fields_array_indx(bool to_first);

 private:
  array_ct<woci_field_c> _fields;
};

class woci_field_factory_c {
 public:
  woci_field_factory_c();
  virtual ~woci_field_factory_c();
  woci_field_factory_c(const woci_field_factory_c&) = delete;
  woci_field_factory_c& operator=(const woci_field_factory_c&) = delete;

  // A copy of the prototype for an external type; null for a type outside
  // the table.
  woci_field_c* _clone(int32_t oci_type) const;
  // _clone, then name, array size and element size set in this order.
  woci_field_c* _clone(int32_t oci_type, uint32_t element_size, const char* name, uint32_t array_size) const;

 private:
  woci_field_c _integer;
  woci_field_c _number;
  woci_field_c _unsigned;
  woci_field_c _float;
  woci_field_c _text;
  woci_field_c _date;
};
