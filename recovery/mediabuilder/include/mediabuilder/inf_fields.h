// The lines and fields of an INF file's sections, as SetupAPI gives them
// (SetupGetLineCount, SetupGetStringField), and the builder's two lists over
// them. Files are UTF-16LE with the mark or 8-bit (UTF-8); one over 16 MiB
// or with more than 100000 lines reads as none.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mediabuilder/utils.h"

namespace mediabuilder {

inline constexpr size_t max_inf_bytes = 16u << 20;
inline constexpr size_t max_inf_lines = 100000;

struct inf_line_s {
  bool has_key = false;
  std::u16string key;
  std::vector<std::u16string> values;
};
// Sections by lower-case name, in file order; a section named twice is one.
typedef std::map<std::u16string, std::vector<inf_line_s>> inf_sections_t;

// False for text with no section or over the bounds.
bool read_inf_sections(std::string_view bytes, inf_sections_t* out);
// Field 0 is the key (the first value of a line without one), n the n-th value.
bool inf_field(const inf_line_s& line, uint32_t n, std::u16string* out);

// Field `field` of each line of the section, joined by ", " (at most 260
// characters); 0 with the text untouched for a missing or empty section.
DWORD GetInfSectionFieldList(const std::u16string& inf, const std::u16string& section, std::u16string* out,
                             uint32_t field);
// The values of every line whose key is key (without case), joined by ", ".
DWORD GetInfKeyValueList(const std::u16string& inf, const std::u16string& section, const std::u16string& key,
                         std::u16string* out);

}  // namespace mediabuilder
