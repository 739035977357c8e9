#include "form_fields.h"

#include <cstdio>

#include "platform/com.h"
#include "utl/stream.h"
#include "utl/string_reader.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace sec_form_n {

bool parse_decimal(const char* text, uint64_t max, uint64_t& out) {
  if (!text || !*text) return false;
  uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (digit > max || value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

bool read_number(string_reader_c& in, uint64_t max, uint64_t& out) {
  if (!in.skip_white()) return false;
  utl_stream_c token;
  return in.get_word(token) && parse_decimal(token.c_str(), max, out);
}

bool attribute_number(const xml_item_c* item, const char* name, uint64_t max, uint64_t& out) {
  if (!item) return false;
  labeled_value_c* value = item->find_attribute(name);
  return value && parse_decimal(value->as_text(), max, out);
}

xml_item_c* child_named(const xml_item_c* item, const char* name) {
  if (!item) return nullptr;
  for (xml_item_c* child = item->first_child_item(); child; child = child->next_sibling_item())
    if (child->name_equals(name)) return child;
  return nullptr;
}

xml_item_c* add_child(xml_item_c* item, const char* name) {
  return item ? xml_tree_get_or_create(name, item, false) : nullptr;
}

void append_guid(utl_stream_c& out, const sec_sys_n::GUID& guid) {
  out << plat::com::guid_text(guid.Data1, guid.Data2, guid.Data3, guid.Data4).c_str();
}

}  // namespace sec_form_n
