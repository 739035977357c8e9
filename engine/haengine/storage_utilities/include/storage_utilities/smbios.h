// The installed memory as the firmware's SMBIOS table reports it: the Size
// words of the Memory Device structures (type 17) added up, read through WMI
// ("\root\wmi" MSSMBios_RawSMBiosTables). The structure walk stays inside the
// table: a formatted area shorter than its header or running past the end,
// or a string set without its two closing zero bytes, ends it.
//
//   const uint64_t megabytes = smbios().get_mem_size();
#pragma once
#include <cstdint>
#include <vector>

#include "system_wrappers/wmi.h"

namespace win32::sm_bios {

class mssmbios_rawsmbiostables : public wmi::server_proxy {
 public:
  explicit mssmbios_rawsmbiostables(wmi::server_connection c) : server_proxy(std::move(c)) {}
  ~mssmbios_rawsmbiostables() override = default;
  _bstr_t class_name() const override { return _bstr_t(u"MSSMBios_RawSMBiosTables"); }
};

}  // namespace win32::sm_bios

class smbios {
 public:
  static constexpr uint32_t buffer_size = 64000;
  static constexpr uint8_t memory_device = 17;

  smbios();
  ~smbios() = default;
  smbios(const smbios&) = delete;
  smbios& operator=(const smbios&) = delete;

  bool init_smbios_data();
  // The next Memory Device structure (formatted area and strings) into
  // buffer; *length in: the buffer's size, out: the structure's (0: none).
  bool return_next_table_of_type(uint8_t* buffer, uint32_t* length, bool first);
  uint32_t get_formatted_section_length() const;
  uint32_t get_unformatted_section_length() const;
  // Megabytes; 0 when the table could not be read or holds no device.
  uint64_t get_mem_size();
  bool is_read() const { return _read; }

 private:
  uint32_t _structure_length() const;
  uint32_t _length = 0;
  std::vector<uint8_t> _data;
  bool _read = false;
  uint32_t _position = 0;
};
