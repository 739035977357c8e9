// Internal: strict number fields of the text and XML forms of the security
// objects (decimal digits only, whole token, within the field's range).
#pragma once
#include <cstdint>

#include "authentication/sec_sys.h"

class string_reader_c;
class utl_stream_c;
class xml_item_c;

namespace sec_form_n {

bool parse_decimal(const char* text, uint64_t max, uint64_t& out);
// Skips white space and takes the next token as a number.
bool read_number(string_reader_c& in, uint64_t max, uint64_t& out);
// The attribute's text as a number; false when absent or malformed.
bool attribute_number(const xml_item_c* item, const char* name, uint64_t max, uint64_t& out);
// The first direct child of that tag (never the item itself), or null.
xml_item_c* child_named(const xml_item_c* item, const char* name);
// A new last child of that tag, or null.
xml_item_c* add_child(xml_item_c* item, const char* name);

// The registry form of a GUID: braces, upper-case digits.
void append_guid(utl_stream_c& out, const sec_sys_n::GUID& guid);

}  // namespace sec_form_n
