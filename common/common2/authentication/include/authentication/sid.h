// The engine's copyable security identifier: authority, subauthorities and,
// unlike a system SID, the name of the local account it stands for, so that
// a descriptor carried to another host can be re-bound there by name.
//
// Stored forms: byte form big-endian over base_serial_data_c (authority
// bytes, count, subauthorities, name string when asked), a text form of
// decimal numbers each followed by a blank, and an XML element that the
// caller names.
#pragma once
#include <cstddef>
#include <cstdint>

#include "authentication/sec_sys.h"
#include "utl/stream.h"

class base_serial_data_c;
class string_reader_c;
class xml_item_c;
template <class T>
class array_ct;

class sid_identifier_authority_c {
 public:
  sid_identifier_authority_c();
  sid_identifier_authority_c(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4,
                             uint8_t b5);
  virtual ~sid_identifier_authority_c();
  sid_identifier_authority_c(const sid_identifier_authority_c&) = default;
  sid_identifier_authority_c& operator=(const sid_identifier_authority_c&) = default;
  bool operator==(const sid_identifier_authority_c& other) const;

  void clear();
  // Null gives false (after clearing).
  bool set_values(const sec_sys_n::SID_IDENTIFIER_AUTHORITY* authority);
  bool get_values(sec_sys_n::SID_IDENTIFIER_AUTHORITY* authority) const;

  // Six bytes.
  void serialize(base_serial_data_c& out) const;
  void unserialize(base_serial_data_c& in);
  // Bytes 0 to 5, then 5 to 0.
  void serialize_mixed(base_serial_data_c& out) const;
  // Six decimal numbers, each followed by a blank.
  void save_to_ascii(utl_stream_c& out) const;
  bool read_from_ascii(string_reader_c& in);
  // The "Ia" child of the SID element, with its "L" child holding "a0" to "a5".
  bool to_xml(xml_item_c* sid_item) const;
  bool from_xml(const xml_item_c* sid_item);

  // Byte 0 is the most significant.
  uint8_t value[6];
};

class sid_c {
 public:
  sid_c();
  sid_c(const sid_c& other);
  sid_c& operator=(const sid_c& other);
  virtual ~sid_c();

  // Authority, count and subauthorities; the account name is not compared.
  bool operator==(const sid_c& other) const;
  bool operator!=(const sid_c& other) const { return !(*this == other); }

  void clear();
  // Replaces out's text with the name; true when it is not empty.
  bool get_account_name(utl_stream_c& out) const;
  void set_account_name(const char* name);
  const char* account_name() const { return _account_name.c_str(); }

  const sid_identifier_authority_c& identifier_authority() const { return _authority; }
  uint8_t subauthority_count() const { return _count; }
  // 0 beyond the count.
  uint32_t subauthority(size_t index) const;
  // Replaces authority and subauthorities; the name stays.
  void set_parts(const sid_identifier_authority_c& authority, uint8_t count,
                 const uint32_t* subauthorities);
  // Replaces the subauthorities only (authority and name stay).
  void set_subauthorities(uint8_t count, const uint32_t* subauthorities);

  // ---- system form
  // Clears, then copies a valid system SID (the name stays empty).
  bool set_values(const void* system_sid);
  // The same for a SID that must lie within length bytes (outside data).
  bool set_values(const void* system_sid, size_t length);
  // Writes the SID into buffer; with meaningful_only true only for a SID that
  // an account maps to or that no account maps to (see check_if_meaningful_sid).
  bool get_values(void* buffer, size_t length, bool meaningful_only) const;
  // A new system SID (FreeSid); null above eight subauthorities. With
  // meaningful_only, null unless meaningful and status is not null.
  void* create_SID(bool meaningful_only, const bool* status) const;

  // ---- text
  // "S-1-..." into buffer; a length below get_textual_sid_length() is
  // replaced by it, the last error set to 122 and false returned.
  bool get_textual_sid(char* buffer, size_t* length) const;
  size_t get_textual_sid_length() const;
  // Appends the "S-1-..." text to out; returns out's text.
  const char* append_text(utl_stream_c& out) const;
  void print_sid(unsigned level) const;

  // ---- accounts
  bool set_values_by_account_name(const char* name);
  bool set_values_by_current_user();
  void set_values_by_Everyone();
  void set_values_by_LocalSystem();
  // The named account's SID with its last subauthority set to rid (grown by
  // one unless it ends in 0xFFFFFFFF). Null or empty name: false, unchanged.
  bool construct_well_known_domain_sid(const char* name, uint32_t rid);
  bool set_values_by_DomainAdmsGroup(const char* domain);

  // ---- stored forms
  void serialize(base_serial_data_c& out, bool with_name) const;
  void unserialize(base_serial_data_c& in, bool with_name);
  // 8 x count + 13 bytes: input to the superuser record's check value only.
  void serialize_mixed(base_serial_data_c& out) const;
  // A local account of this host as its name string, any other SID as in
  // serialize without name. Defined with the local account table.
  void serialize_with_local_account_name(base_serial_data_c& out) const;
  void save_to_ascii(utl_stream_c& out, bool with_name) const;
  bool read_from_ascii(string_reader_c& in, bool with_name);
  bool to_xml(xml_item_c* item) const;
  bool from_xml(const xml_item_c* item);

  // Re-binds this SID to this host's local account of the name that the
  // descriptor's table gives it. Defined with the local account table.
  bool replace_SID(const array_ct<sid_c>& table);

 private:
  sid_identifier_authority_c _authority;
  uint8_t _count = 0;
  uint32_t* _subauthorities = nullptr;
  utl_stream_c _account_name;
};

// Looks the SID up on this host. True with found set when an account maps to
// it; true with found clear when none does (1332 or 8217); false otherwise.
bool lookup_account_by_sid(const void* system_sid, utl_stream_c& account, utl_stream_c& domain,
                           bool& found);
bool check_if_meaningful_sid(const void* system_sid);
bool print_account_name(const void* system_sid);
// The account's system SID (malloc; free), or null. account_type may be null.
void* get_sid(const char* account_name, uint32_t* account_type);
bool get_current_user_account(utl_stream_c& account, utl_stream_c& domain);
