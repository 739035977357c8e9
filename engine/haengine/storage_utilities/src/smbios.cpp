/*
 * Reads the raw SMBIOS table through WMI at construction and adds up the sizes of its memory
 * devices. The constructor fills _data and _length; return_next_table_of_type then walks the
 * structures from _position, and get_mem_size sums what the walk returns. The position lives in
 * the object, so a call with first set to false goes on from where the last one stopped.
 */
#include "storage_utilities/smbios.h"

#include <cstring>

#include "platform/byte_order.h"
#include "tlog/zktr.h"

namespace {
constexpr uint32_t header_length = 4;
constexpr uint32_t size_word_at = 12;
}  // namespace

smbios::smbios() : _data(buffer_size, 0) {
  _read = init_smbios_data();
}

bool smbios::init_smbios_data() {
  ZKTR_ENTRY("smbios::init_smbios_data");
  // A connection of its own (a copied one trips GCC 12's use-after-free alarm).
  win32::sm_bios::mssmbios_rawsmbiostables tables(win32::wmi::connect_local(u"\\root\\wmi"));
  tables.execute();
  for (win32::wmi::obj_handle o = tables.next(); !o.empty(); o = tables.next()) {
    win32::wmi::VARIANT v;
    if (!o.get(u"SMBiosData", v) || v.vt != (win32::wmi::VT_ARRAY | win32::wmi::VT_UI1) || !v.parray) {
      ZKTR_PRINT(TR_ERROR, "SMBios, not valid format.");
      return false;
    }
    if (v.parray->elems.size() > buffer_size - 1) {
      ZKTR_PRINT(TR_ERROR, "SMBios, buffer overflow! This may lead to get memory size error.");
      return false;
    }
    _length = uint32_t(v.parray->elems.size());
    for (uint32_t i = 0; i < _length; ++i) _data[i] = uint8_t(v.parray->elems[i].llVal);
  }
  return true;
}

// Zero means that no usable structure starts here, and callers take it as the end of the walk.
uint32_t smbios::get_formatted_section_length() const {
  if (_position + header_length > _length) return 0;
  const uint8_t type = _data[_position];
  if (type & 0x80) {
    ZKTR_ENTRY("smbios::get_formatted_section_length");
    ZKTR_PRINT(TR_DEBUG, "SMBios, type %d is not correct.", int(type));
    return 0;
  }
  const uint32_t n = _data[_position + 1];
  // A header that claims less than itself, or runs past the table, ends the walk.
  return n < header_length || _position + n > _length ? 0 : n;
}

// The strings end with two zero bytes, which count as part of the area: a structure without
// strings gives 2, and one holding only "AB" gives 4.
uint32_t smbios::get_unformatted_section_length() const {
  const uint32_t formatted = get_formatted_section_length();
  if (formatted == 0) return 0;
  for (uint32_t at = _position + formatted; at + 1 < _length; ++at)
    if (_data[at] == 0 && _data[at + 1] == 0) return at - (_position + formatted) + 2;
  return 0;
}

// Zero when the structure at the position does not lie whole in the table.
uint32_t smbios::_structure_length() const {
  const uint32_t strings = get_unformatted_section_length();
  return strings ? get_formatted_section_length() + strings : 0;
}

// *length is the buffer's capacity on entry and the structure's size on return, or 0 on failure.
bool smbios::return_next_table_of_type(uint8_t* buffer, uint32_t* length, bool first) {
  ZKTR_ENTRY("smbios::return_next_table_of_type");
  if (first) _position = 0;
  uint32_t n = _structure_length();
  while (n == 0 || _data[_position] != memory_device) {
    if (n) _position += n;
    if (n == 0 || _position >= _length) {
      ZKTR_PRINT(TR_DEBUG, "SMBios, current table length is 0.");
      *length = 0;
      return false;
    }
    n = _structure_length();
  }
  // The buffer has to be larger than the structure, not just equal. The position has not moved
  // past it yet, so a call with a larger buffer and first set to false finds the same structure.
  if (n >= *length) {
    ZKTR_PRINT(TR_DEBUG, "SMBios, buffer too small.");
    *length = 0;
    return false;
  }
  std::memcpy(buffer, _data.data() + _position, n);
  *length = n;
  _position += n;
  return true;
}

uint64_t smbios::get_mem_size() {
  ZKTR_ENTRY("smbios::get_mem_size");
  if (!_read) {
    ZKTR_PRINT(TR_ERROR, "SMBios, init failed, cannot get memory size.");
    return 0;
  }
  std::vector<uint8_t> work(buffer_size, 0);
  uint32_t length = buffer_size;
  if (!return_next_table_of_type(work.data(), &length, true)) {
    ZKTR_PRINT(TR_ERROR, "SMBios, no device found.");
    return 0;
  }
  uint64_t total = 0;
  do {
    // The Size word lies inside the formatted area only from 14 bytes on.
    const uint32_t formatted = work[1];
    if (formatted >= size_word_at + 2) {
      // The top bit marks a size in kilobytes, otherwise it is in megabytes: 0x8800 is 2048 KB and
      // adds 2, while 0x0800 adds 2048.
      const uint16_t size = le_n::get16(&work[size_word_at]);
      total += (size & 0x8000) ? (size & 0x7FFF) >> 10 : size;
    }
    // The last call replaced the capacity with a structure's size, so it is restored before the
    // next one.
    length = buffer_size;
  } while (return_next_table_of_type(work.data(), &length, false));
  return total;
}
