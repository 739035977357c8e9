// The builder's two lists over an INF file's sections, read through the one
// INF reader (platform/inf.h): Windows 4 style only ([Version] Signature).
#pragma once
#include <cstdint>
#include <string>

#include "mediabuilder/utils.h"

namespace mediabuilder {

// Field `field` of each line of the section (field 0 the key), each at most
// 512 characters, joined by ", " (at most 260 characters); the first line
// without that field ends the list. 0 with the text untouched for a missing
// or empty section; the open's error for a file that is not an INF.
DWORD GetInfSectionFieldList(const std::u16string& inf, const std::u16string& section, std::u16string* out,
                             uint32_t field);
// The values of every line whose key is key (without case), joined by ", ".
DWORD GetInfKeyValueList(const std::u16string& inf, const std::u16string& section, const std::u16string& key,
                         std::u16string* out);

}  // namespace mediabuilder
