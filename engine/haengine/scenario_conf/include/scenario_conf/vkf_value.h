// The typed value of the scenario configuration: a value_c with the entries
// of a multi-entry property, the reasons of failed conversions, a flag for a
// failed look-up and the declared type of the property it was read from.
//
//   vkf_value_c v("300");
//   v.as_char();        // 0; v.error_text() names "char"
//   v.as_int();         // 300, the error stays (the range test failed)
#pragma once
#include <cstdint>
#include <string>

#include "utl/array.h"
#include "utl/stream.h"
#include "utl/value.h"

class vkf_value_c;

// The entries of a multi-entry value; has_list tells an empty list from none.
class vkf_string_array_c : public string_array_c {
 public:
  vkf_string_array_c() = default;
  vkf_string_array_c(const vkf_string_array_c& other);
  // The value's list with its flag, or an empty array without the flag.
  explicit vkf_string_array_c(const vkf_value_c& value);
  vkf_string_array_c& operator=(const vkf_string_array_c& other);
  void clear() override;
  // Copies the other's flag and strings.
  void assign(const vkf_string_array_c& other);

  bool has_list() const { return _has_list != 0; }
  void set_has_list(bool flag) { _has_list = flag ? 1 : 0; }

 private:
  int32_t _has_list = 1;
};

class vkf_value_c : public value_c {
 public:
  vkf_value_c();
  explicit vkf_value_c(const char* text);
  vkf_value_c(const vkf_value_c& other);
  explicit vkf_value_c(const vkf_string_array_c& list);
  explicit vkf_value_c(int v);
  explicit vkf_value_c(unsigned int v);
  explicit vkf_value_c(unsigned long long v);

  vkf_value_c& operator=(const vkf_value_c& other);
  vkf_value_c& operator=(bool v);
  vkf_value_c& operator=(char v);
  vkf_value_c& operator=(short v);
  vkf_value_c& operator=(unsigned short v);
  vkf_value_c& operator=(int v);
  vkf_value_c& operator=(unsigned int v);
  vkf_value_c& operator=(long v);
  vkf_value_c& operator=(unsigned long v);
  vkf_value_c& operator=(long long v);
  vkf_value_c& operator=(unsigned long long v);
  vkf_value_c& operator=(const char* text);
  vkf_value_c& operator=(const vkf_string_array_c& list);
  // Stores the row name of value index of an enumeration (the empty text
  // above 48) as text. The enumeration is one of the table's numbers.
  vkf_value_c& assign_enum(uint32_t enumeration, uint64_t index);

  // Deletes the list, then stores the text.
  void set_text(const char* text) override;
  ~vkf_value_c() override;
  bool as_bool() override;
  char as_char() override;
  short as_short() override;
  unsigned short as_ushort() override;
  int as_int() override;
  // Falls back to a dotted address.
  unsigned int as_uint() override;
  int32_t as_long() override;
  uint32_t as_ulong() override;
  int64_t as_int64() override;
  uint64_t as_uint64() override;
  // A list is joined with ", " and becomes the value's plain text.
  const char* as_text() override;
  // The text; empty after a failed look-up.
  std::string text_or_empty();
  void clear() override;

  // Value positions; the enumeration's count when the text is no name.
  virtual uint32_t as_product();
  virtual uint32_t as_application();
  virtual uint32_t as_config_mode();
  virtual uint32_t as_replication_mode();
  virtual uint32_t as_bandwidth();
  virtual uint32_t as_host_task();
  virtual uint32_t as_schedule();
  virtual uint32_t as_synchronization_type();
  virtual uint32_t as_virtual_hard_disk_type();
  virtual uint32_t as_virtual_platform_type();
  virtual uint32_t as_cloud_instance_type();
  virtual uint32_t as_ec2_ebs_volume_type();
  virtual uint32_t as_virtual_machine_nic_type();
  virtual uint32_t as_secure_communication_level();
  // The text forms compared byte by byte.
  virtual bool equals(vkf_value_c& other);

  // Position of the text among the enumeration's names, or -1 with the reason
  // appended to the error text.
  int64_t to_enum_index(uint32_t enumeration);

  // A copy of the array replaces the list; null deletes the list.
  void set_string_array(const vkf_string_array_c* list);
  const vkf_string_array_c* string_array() const { return _list; }
  // "Lookup Error" for an empty text.
  void set_lookup_error(const char* text);
  bool lookup_failed() const { return _lookup_failed != 0; }
  const char* error_text() const { return _error_text.c_str(); }
  const char* type_name() const { return _type_name; }
  // Not owned: a text of the definition that outlives the value.
  void set_type_name(const char* name) { _type_name = name; }

  // Entry index of the array as an address ("a.b.c.d") or an address with a
  // mask ("a.b.c.d/m.m.m.m"); mask 0 for a single address.
  static bool parse_ip_range_entry(const vkf_string_array_c& list, uint64_t index, uint32_t* first,
                                   uint32_t* mask);
  static void append_ip_range_entry(string_array_c& list, uint32_t address, uint32_t mask);

 private:
  uint32_t _enum_or(uint32_t enumeration);
  // Ends a strict conversion: a good one clears the error text, a failed one
  // says why (too big, when the type or a numeric input makes it so).
  template <class R>
  R _strict(R result, const char* type_name, bool too_big_always, bool too_big_when_number);
  uint32_t _with_address_fallback(uint32_t result, const char* type_name);
  void _append_conversion_error(const char* type_name);

  vkf_string_array_c* _list = nullptr;
  utl_stream_c _error_text;
  uint8_t _lookup_failed = 0;
  const char* _type_name = nullptr;
};
