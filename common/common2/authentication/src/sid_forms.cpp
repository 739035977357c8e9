// Byte, text and XML forms of SIDs and their authorities.
#include <cstring>

#include "authentication/sid.h"
#include "form_fields.h"
#include "utl/serial_data.h"
#include "utl/string_reader.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

using sec_form_n::add_child;
using sec_form_n::attribute_number;
using sec_form_n::child_named;
using sec_form_n::read_number;

// ---------------------------------------------------------------- authority

void sid_identifier_authority_c::serialize(base_serial_data_c& out) const {
  for (uint8_t b : value) out.append_uchar(b);
}

void sid_identifier_authority_c::unserialize(base_serial_data_c& in) {
  for (uint8_t& b : value) b = in.extract_uchar();
}

void sid_identifier_authority_c::serialize_mixed(base_serial_data_c& out) const {
  for (int i = 0; i < 6; ++i) out.append_uchar(value[i]);
  for (int i = 5; i >= 0; --i) out.append_uchar(value[i]);
}

void sid_identifier_authority_c::save_to_ascii(utl_stream_c& out) const {
  for (uint8_t b : value) out << static_cast<unsigned>(b) << ' ';
}

bool sid_identifier_authority_c::read_from_ascii(string_reader_c& in) {
  clear();
  for (uint8_t& b : value) {
    uint64_t n;
    if (!read_number(in, 0xFF, n)) return false;
    b = static_cast<uint8_t>(n);
  }
  return true;
}

bool sid_identifier_authority_c::to_xml(xml_item_c* sid_item) const {
  xml_item_c* ia = add_child(sid_item, "Ia");
  xml_item_c* list = add_child(ia, "L");
  if (!list) return false;
  static const char* const names[6] = {"a0", "a1", "a2", "a3", "a4", "a5"};
  for (int i = 0; i < 6; ++i) list->set_attribute(names[i], static_cast<unsigned>(value[i]));
  return true;
}

bool sid_identifier_authority_c::from_xml(const xml_item_c* sid_item) {
  clear();
  const xml_item_c* list = child_named(child_named(sid_item, "Ia"), "L");
  if (!list) return false;
  static const char* const names[6] = {"a0", "a1", "a2", "a3", "a4", "a5"};
  uint8_t read[6];
  for (int i = 0; i < 6; ++i) {
    uint64_t n;
    if (!attribute_number(list, names[i], 0xFF, n)) return false;
    read[i] = static_cast<uint8_t>(n);
  }
  std::memcpy(value, read, sizeof value);
  return true;
}

// ---------------------------------------------------------------- sid_c bytes

void sid_c::serialize(base_serial_data_c& out, bool with_name) const {
  _authority.serialize(out);
  out.append_uchar(_count);
  for (uint8_t i = 0; i < _count; ++i) out.append_uint(_subauthorities[i]);
  if (with_name) out.append_string(_account_name.c_str());
}

void sid_c::unserialize(base_serial_data_c& in, bool with_name) {
  clear();
  _authority.unserialize(in);
  const uint8_t count = in.extract_uchar();
  uint32_t values[255];
  for (uint8_t i = 0; i < count; ++i) values[i] = in.extract_uint();
  set_subauthorities(count, values);
  if (with_name) {
    // A missing or malformed string leaves the name empty.
    const char* name = in.extract_string();
    if (name) set_account_name(name);
  }
}

void sid_c::serialize_mixed(base_serial_data_c& out) const {
  // count, the authority forwards and backwards, the subauthorities forwards
  // and backwards: 1 + 12 + 8 x count bytes.
  out.append_uchar(_count);
  _authority.serialize_mixed(out);
  for (uint8_t i = 0; i < _count; ++i) out.append_uint(_subauthorities[i]);
  for (int i = _count - 1; i >= 0; --i) out.append_uint(_subauthorities[i]);
}

// ---------------------------------------------------------------- sid_c text

void sid_c::save_to_ascii(utl_stream_c& out, bool with_name) const {
  _authority.save_to_ascii(out);
  out << static_cast<unsigned>(_count) << ' ';
  for (uint8_t i = 0; i < _count; ++i) out << _subauthorities[i] << ' ';
  if (with_name) {
    if (_account_name.length() == 0) {
      // A quoted empty word, so the reader does not take the next token.
      out << "\"\" ";
      return;
    }
    utl_stream_c name(_account_name);
    name.replace_char(' ', '@');
    out << name << ' ';
  }
}

bool sid_c::read_from_ascii(string_reader_c& in, bool with_name) {
  clear();
  if (!_authority.read_from_ascii(in)) return false;
  uint64_t count;
  if (!read_number(in, 0xFF, count)) return false;
  uint32_t values[255];
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t n;
    if (!read_number(in, 0xFFFFFFFF, n)) return false;
    values[i] = static_cast<uint32_t>(n);
  }
  set_subauthorities(static_cast<uint8_t>(count), values);
  if (with_name) {
    utl_stream_c name;
    if (!in.skip_white() || !in.get_word(name, true)) return false;
    name.replace_char('@', ' ');
    set_account_name(name.c_str());
  }
  return true;
}

// ---------------------------------------------------------------- sid_c XML

bool sid_c::to_xml(xml_item_c* item) const {
  if (!item) return false;
  item->set_attribute("N", static_cast<unsigned>(_count));
  bool ok = true;
  xml_item_c* list = add_child(item, "L");
  ok = list != nullptr;
  for (uint8_t i = 0; ok && i < _count; ++i) {
    xml_item_c* v = add_child(list, "V");
    ok = v != nullptr;
    if (ok) v->set_attribute("D", _subauthorities[i]);
  }
  ok = ok && _authority.to_xml(item);
  if (ok && _account_name.length()) {
    xml_item_c* nt = add_child(item, "Nt");
    ok = nt != nullptr;
    if (ok) nt->set_attribute("Nv", _account_name.c_str());
  }
  if (!ok) xml_tree_remove_children(item);
  return ok;
}

bool sid_c::from_xml(const xml_item_c* item) {
  clear();
  uint64_t count;
  if (!attribute_number(item, "N", 0xFF, count)) return false;
  uint32_t values[255];
  if (count > 0) {
    const xml_item_c* list = child_named(item, "L");
    if (!list) return false;
    uint64_t taken = 0;
    for (const xml_item_c* v = list->first_child_item(); v && taken < count;
         v = v->next_sibling_item()) {
      if (!v->find_attribute("D")) continue;
      uint64_t n;
      if (!attribute_number(v, "D", 0xFFFFFFFF, n)) return false;
      values[taken++] = static_cast<uint32_t>(n);
    }
    if (taken < count) return false;
  }
  sid_identifier_authority_c authority;
  if (!authority.from_xml(item)) return false;
  set_parts(authority, static_cast<uint8_t>(count), values);
  if (const xml_item_c* nt = child_named(item, "Nt")) {
    if (const labeled_value_c* name = nt->find_attribute("Nv")) set_account_name(name->get_text());
  }
  return true;
}
