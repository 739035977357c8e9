// Byte, text and XML forms of access-control entries and lists.
#include <cstring>
#include <memory>

#include "authentication/acl.h"
#include "form_fields.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "utl/string_reader.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

using sec_form_n::add_child;
using sec_form_n::attribute_number;
using sec_form_n::child_named;
using sec_form_n::read_number;

// ---------------------------------------------------------------- header

void ace_header_c::serialize(base_serial_data_c& out) const {
  out.append_uchar(type);
  out.append_uchar(flags);
  out.append_ushort(size);
}

void ace_header_c::unserialize(base_serial_data_c& in) {
  type = in.extract_uchar();
  flags = in.extract_uchar();
  size = in.extract_ushort();
}

void ace_header_c::save_to_ascii(utl_stream_c& out) const {
  out << static_cast<unsigned>(type) << ' ' << static_cast<unsigned>(flags) << ' '
      << static_cast<unsigned>(size) << ' ';
}

bool ace_header_c::read_from_ascii(string_reader_c& in) {
  clear();
  uint64_t t, f, s;
  if (!read_number(in, 0xFF, t) || !read_number(in, 0xFF, f) || !read_number(in, 0xFFFF, s))
    return false;
  type = static_cast<uint8_t>(t);
  flags = static_cast<uint8_t>(f);
  size = static_cast<uint16_t>(s);
  return true;
}

bool ace_header_c::to_xml(xml_item_c* item) const {
  if (!item) return false;
  item->set_attribute("T", static_cast<unsigned>(type));
  item->set_attribute("F", static_cast<unsigned>(flags));
  item->set_attribute("S", static_cast<unsigned>(size));
  return true;
}

bool ace_header_c::from_xml(const xml_item_c* item) {
  clear();
  uint64_t t, f, s;
  if (!attribute_number(item, "T", 0xFF, t) || !attribute_number(item, "F", 0xFF, f) ||
      !attribute_number(item, "S", 0xFFFF, s))
    return false;
  type = static_cast<uint8_t>(t);
  flags = static_cast<uint8_t>(f);
  size = static_cast<uint16_t>(s);
  return true;
}

// ---------------------------------------------------------------- entry

void ace_c::serialize(base_serial_data_c& out) const {
  header.serialize(out);
  out.append_uint(mask);
  out.append_uint(object_flags);
  sid.serialize(out, false);
}

void ace_c::unserialize(base_serial_data_c& in) {
  clear();
  header.unserialize(in);
  mask = in.extract_uint();
  object_flags = in.extract_uint();
  sid.unserialize(in, false);
}

void ace_c::save_to_ascii(utl_stream_c& out) const {
  header.save_to_ascii(out);
  out << mask << ' ' << object_flags << ' ';
  sid.save_to_ascii(out, false);
}

bool ace_c::read_from_ascii(string_reader_c& in) {
  clear();
  uint64_t m, f;
  if (!header.read_from_ascii(in) || !read_number(in, 0xFFFFFFFF, m) ||
      !read_number(in, 0xFFFFFFFF, f))
    return false;
  mask = static_cast<uint32_t>(m);
  object_flags = static_cast<uint32_t>(f);
  return sid.read_from_ascii(in, false);
}

bool ace_c::to_xml(xml_item_c* item) const {
  if (!item) return false;
  item->set_attribute("M", mask);
  item->set_attribute("F", object_flags);
  utl_stream_c guid;
  sec_form_n::append_guid(guid, object_type);
  item->set_attribute("T", guid.c_str());
  guid.truncate(0);
  sec_form_n::append_guid(guid, inherited_object_type);
  item->set_attribute("I", guid.c_str());
  bool ok = header.to_xml(add_child(item, "Hdr")) && sid.to_xml(add_child(item, "Sid"));
  if (!ok) xml_tree_remove_children(item);
  return ok;
}

bool ace_c::from_xml(const xml_item_c* item) {
  clear();
  uint64_t m, f;
  if (!attribute_number(item, "M", 0xFFFFFFFF, m) || !attribute_number(item, "F", 0xFFFFFFFF, f))
    return false;
  // The GUID texts must be there; the GUIDs themselves stay zero.
  if (!item->find_attribute("T") || !item->find_attribute("I")) return false;
  mask = static_cast<uint32_t>(m);
  object_flags = static_cast<uint32_t>(f);
  if (!header.from_xml(child_named(item, "Hdr"))) return false;
  if (const xml_item_c* sid_item = child_named(item, "Sid")) return sid.from_xml(sid_item);
  return true;
}

// ---------------------------------------------------------------- list

void acl_c::_serialize(base_serial_data_c& out, void (ace_c::*entry_form)(base_serial_data_c&) const) const {
  out.append_uchar(_is_null ? 1 : 0);
  if (_is_null) return;
  out.append_uint(_revision);
  out.append_uint(_size);
  out.append_uint(static_cast<uint32_t>(_aces.count()));
  for (size_t i = 0; i < _aces.count(); ++i) (_aces.at(i)->*entry_form)(out);
}

void acl_c::serialize(base_serial_data_c& out) const { _serialize(out, &ace_c::serialize); }

void acl_c::unserialize(base_serial_data_c& in) {
  clear();
  if (in.extract_uchar() != 0) {
    _is_null = true;
    return;
  }
  _revision = in.extract_uint();
  _size = in.extract_uint();
  const uint32_t count = in.extract_uint();
  // Entries are appended one by one, so a count larger than the data costs
  // nothing: the first entry that runs past the end ends the read.
  for (uint32_t i = 0; i < count && !in.is_bad(); ++i) {
    ace_c* ace = new ace_c;
    ace->unserialize(in);
    if (in.is_bad()) {
      delete ace;
      break;
    }
    _aces.add(ace);
  }
}

void acl_c::save_to_ascii(utl_stream_c& out) const {
  out << (_is_null ? "True" : "False") << ' ';
  if (_is_null) return;
  out << _revision << ' ' << _size << ' ' << static_cast<uint32_t>(_aces.count()) << ' ';
  for (size_t i = 0; i < _aces.count(); ++i) _aces.at(i)->save_to_ascii(out);
}

bool acl_c::read_from_ascii(string_reader_c& in) {
  clear();
  bool null_list;
  if (!in.skip_white() || !in.get_bool(null_list)) return false;
  if (null_list) {
    _is_null = true;
    return true;
  }
  uint64_t revision, size, count;
  if (!read_number(in, 0xFFFFFFFF, revision) || !read_number(in, 0xFFFFFFFF, size) ||
      !read_number(in, 0xFFFFFFFF, count))
    return false;
  _revision = static_cast<uint32_t>(revision);
  _size = static_cast<uint32_t>(size);
  for (uint64_t i = 0; i < count; ++i) {
    auto ace = std::make_unique<ace_c>();
    if (!ace->read_from_ascii(in)) return false;
    _aces.add(ace.release());
  }
  return true;
}

bool acl_c::to_xml(xml_item_c* item) const {
  if (!item) return false;
  item->set_attribute("N", _is_null ? "True" : "False");
  item->set_attribute("R", _revision);
  item->set_attribute("S", _size);
  xml_item_c* list = add_child(item, "L");
  bool ok = list != nullptr;
  for (size_t i = 0; ok && i < _aces.count(); ++i) ok = _aces.at(i)->to_xml(add_child(list, "Ace"));
  if (!ok) xml_tree_remove_children(item);
  return ok;
}

bool acl_c::from_xml(const xml_item_c* item) {
  clear();
  const labeled_value_c* null_value = item ? item->find_attribute("N") : nullptr;
  if (!null_value) return false;
  const char* null_text = null_value->get_text();
  if (std::strcmp(null_text, "True") != 0 && std::strcmp(null_text, "False") != 0) return false;
  uint64_t revision, size;
  if (!attribute_number(item, "R", 0xFFFFFFFF, revision) ||
      !attribute_number(item, "S", 0xFFFFFFFF, size))
    return false;
  _is_null = std::strcmp(null_text, "True") == 0;
  _revision = static_cast<uint32_t>(revision);
  _size = static_cast<uint32_t>(size);
  const xml_item_c* list = child_named(item, "L");
  // A null list holds no entries.
  if (!list || _is_null) return true;
  for (const xml_item_c* child = list->first_child_item(); child;
       child = child->next_sibling_item()) {
    auto ace = std::make_unique<ace_c>();
    if (!ace->from_xml(child)) return false;
    _aces.add(ace.release());
  }
  return true;
}
