// The engine's copyable access-control entry. Only the basic types (allowed,
// denied, audit) travel to and from the system form; object entries are
// recognised and refused.
#pragma once
#include <cstddef>
#include <cstdint>

#include "authentication/sec_sys.h"
#include "authentication/sid.h"

class base_serial_data_c;
class string_reader_c;
class utl_stream_c;
class xml_item_c;

class ace_header_c {
 public:
  void clear();
  bool set_values(const sec_sys_n::ACE_HEADER* header);
  bool get_values(sec_sys_n::ACE_HEADER* header) const;

  // type u8, flags u8, size u16.
  void serialize(base_serial_data_c& out) const;
  void unserialize(base_serial_data_c& in);
  void save_to_ascii(utl_stream_c& out) const;
  bool read_from_ascii(string_reader_c& in);
  // Attributes "T", "F" and "S" of the caller's element.
  bool to_xml(xml_item_c* item) const;
  bool from_xml(const xml_item_c* item);

  uint8_t type = 0;   // 0 allowed, 1 denied, 2 audit, 5 to 7 the object kinds
  uint8_t flags = 0;  // 0x01 object inherit, 0x02 container inherit, 0x10 inherited
  uint16_t size = 0;  // bytes in system form: 8 + SID length for the basic types
};

class ace_c {
 public:
  void clear();
  // Reads one system entry; types 0 to 2 fully, 5 to 7 refused (false),
  // others kept as their type alone.
  bool get_sys_values(const void* system_ace);
  // Writes the entry in system form (basic types only) into buffer.
  bool get_values(void* buffer, size_t size, bool meaningful_only, const bool* status) const;
  // The system form in a new malloc buffer (free), meaningful SIDs only.
  void* create_ACE() const;
  static bool is_supported_type(uint8_t type);
  // An explicit allowed entry, flags 0x03, for the SID.
  bool set_ace_by_sid(const sid_c* sid, uint32_t mask);
  // An allowed entry of the same SID takes the mask in; true then.
  bool update_mask_if_needed(const sid_c* sid, uint32_t mask);
  void print() const;

  // header, mask u32, object flags u32, SID without name (no GUIDs).
  void serialize(base_serial_data_c& out) const;
  void unserialize(base_serial_data_c& in);
  // The same with the SID in local-name form. Defined with the local account
  // table's forms.
  void serialize_with_local_account_name(base_serial_data_c& out) const;
  void save_to_ascii(utl_stream_c& out) const;
  bool read_from_ascii(string_reader_c& in);
  // Attributes "M", "F", "T", "I", children "Hdr" and "Sid".
  bool to_xml(xml_item_c* item) const;
  bool from_xml(const xml_item_c* item);

  ace_header_c header;
  uint32_t mask = 0;
  uint32_t object_flags = 0;
  // Always zero: nothing fills them.
  sec_sys_n::GUID object_type{};
  sec_sys_n::GUID inherited_object_type{};
  sid_c sid;
};
