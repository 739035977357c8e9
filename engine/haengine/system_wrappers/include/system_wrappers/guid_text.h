// GUIDs and their one text form in the wrapper library: upper-case
// 8-4-4-4-12 hexadecimal digits, in braces unless asked without.
#pragma once
#include <cstdint>
#include <string>

// The platform's GUID structs (data1 ... data4) have this layout, so
// std::bit_cast converts between them.
struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  bool operator==(const GUID& o) const;
};

std::u16string guid_to_wstring(const GUID& guid, bool no_braces = false);
// The initial GUID with every field that parsed before the first mismatch
// overwritten; braces are optional and case does not matter.
GUID wstring_to_guid(const std::u16string& text, const GUID& initial = GUID());
// wstring_to_guid from all zero, copied into out (16 bytes, Windows layout).
uint8_t* wstring_to_guid_bytes(const std::u16string& text, uint8_t out[16]);
// A fresh random GUID (version 4); all zero when no random bytes can be had.
GUID new_guid();
