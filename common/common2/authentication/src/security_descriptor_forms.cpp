// The stored forms of a security descriptor: byte form (with its digest and
// local-name variants), text and XML.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "authentication/security_descriptor.h"
#include "form_fields.h"
#include "tlog/zktr.h"
#include "utl/digest.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "utl/string_reader.h"
#include "utl/xml_item.h"

using namespace sec_sys_n;
using namespace sec_form_n;

namespace {

// A self-relative descriptor is at most the header, two SIDs of 15
// subauthorities and two lists of 64 KiB.
constexpr uint64_t relative_max = SECURITY_DESCRIPTOR_RELATIVE_LENGTH + 2 * 68 + 2 * MAX_ACL_SIZE;
// The text of a local SID table is far shorter than this.
constexpr uint64_t table_text_max = 16u << 20;

// What follows the header in the byte and text forms: exactly the parts the
// reader will take (named by the information bits, lists also present in the
// control) and holds. The written information and control say so, so a part
// that is named but not held, or held but not named, cannot shift the rest.
struct layout_s {
  uint32_t information;
  uint16_t control;
  const sid_c* owner;
  const sid_c* group;
  const acl_c* dacl;
  const acl_c* sacl;
};

layout_s layout_of(const security_descriptor_c& sd) {
  layout_s l{sd.information, sd.control, nullptr, nullptr, nullptr, nullptr};
  if ((l.information & OWNER_SECURITY_INFORMATION) && sd.owner)
    l.owner = sd.owner;
  else
    l.information &= ~OWNER_SECURITY_INFORMATION;
  if ((l.information & GROUP_SECURITY_INFORMATION) && sd.group)
    l.group = sd.group;
  else
    l.information &= ~GROUP_SECURITY_INFORMATION;
  if ((l.information & DACL_SECURITY_INFORMATION) && (l.control & SE_DACL_PRESENT) && sd.dacl)
    l.dacl = sd.dacl;
  else if (l.information & DACL_SECURITY_INFORMATION)
    l.control = uint16_t(l.control & ~SE_DACL_PRESENT);
  if ((l.information & SACL_SECURITY_INFORMATION) && (l.control & SE_SACL_PRESENT) && sd.sacl)
    l.sacl = sd.sacl;
  else if (l.information & SACL_SECURITY_INFORMATION)
    l.control = uint16_t(l.control & ~SE_SACL_PRESENT);
  return l;
}

void table_text(const security_descriptor_c& sd, utl_stream_c& out) {
  array_ct<sid_c> table;
  security_descriptor_c::_get_sid_table(sd.dacl, sd.sacl, sd.group, sd.owner, table);
  out << static_cast<unsigned>(table.count()) << ' ';
  for (size_t i = 0; i < table.count(); ++i) table.at(i)->save_to_ascii(out, true);
  table.delete_all();
}

}  // namespace

// ---------------------------------------------------------------- byte form

void security_descriptor_c::serialize(base_serial_data_c& out, bool digest_form) const {
  out.append_uint(revision);
  if (revision == 0) return;
  if (digest_form) {
    out.append_uint(information);
    out.append_ushort(uint16_t(control & 0x3C00));
    if (owner) owner->serialize(out, false);
    if (group) group->serialize(out, false);
    if (dacl && !dacl->is_null()) dacl->serialize(out);
    if (sacl && !sacl->is_null()) sacl->serialize(out);
    return;
  }
  const layout_s l = layout_of(*this);
  out.append_uint(l.information);
  out.append_ushort(l.control);
  if (l.owner) l.owner->serialize(out, false);
  if (l.group) l.group->serialize(out, false);
  if (l.dacl) l.dacl->serialize(out);
  if (l.sacl) l.sacl->serialize(out);
  if (!has_local_sid_table) return;
  array_ct<sid_c> table;
  _get_sid_table(dacl, sacl, group, owner, table);
  if (table.count() > 0) {
    out.append_uint(static_cast<uint32_t>(table.count()));
    for (size_t i = 0; i < table.count(); ++i) table.at(i)->serialize(out, true);
  }
  table.delete_all();
}

void security_descriptor_c::serialize_with_local_account_name(base_serial_data_c& out) const {
  out.append_uint(revision);
  if (revision == 0) return;
  out.append_uint(information);
  out.append_ushort(uint16_t(control & 0x3C00));
  if (owner) owner->serialize_with_local_account_name(out);
  if (group) group->serialize_with_local_account_name(out);
  if (dacl && !dacl->is_null()) dacl->serialize_with_local_account_name(out);
  if (sacl && !sacl->is_null()) sacl->serialize_with_local_account_name(out);
}

bool security_descriptor_c::unserialize(base_serial_data_c& in, bool table_may_follow) {
  clear();
  revision = in.extract_uint();
  if (revision == 0) return true;
  information = in.extract_uint();
  control = in.extract_ushort();
  if (information & OWNER_SECURITY_INFORMATION) {
    owner = new sid_c;
    owner->unserialize(in, false);
  }
  if (information & GROUP_SECURITY_INFORMATION) {
    group = new sid_c;
    group->unserialize(in, false);
  }
  if ((information & DACL_SECURITY_INFORMATION) && (control & SE_DACL_PRESENT)) {
    dacl = new acl_c;
    dacl->unserialize(in);
  }
  if ((information & SACL_SECURITY_INFORMATION) && (control & SE_SACL_PRESENT)) {
    sacl = new acl_c;
    sacl->unserialize(in);
  }
  // A descriptor without a table ends here; only a count that is really
  // there is taken, so such a descriptor does not read as damaged.
  if (!table_may_follow || in.is_bad() || in.get_size() - in.get_position() < 4) return true;
  const uint32_t count = in.extract_uint();
  for (uint32_t i = 0; i < count && !in.is_bad(); ++i) {
    auto* sid = new sid_c;
    sid->unserialize(in, true);
    if (in.is_bad()) {
      delete sid;
      break;
    }
    local_sid_table.add(sid);
  }
  return true;
}

// ---------------------------------------------------------------- text form

void security_descriptor_c::save_to_ascii(utl_stream_c& out) const {
  const layout_s l = layout_of(*this);
  out << revision << ' ' << static_cast<unsigned>(l.control) << ' ' << l.information << ' ';
  if (l.owner) l.owner->save_to_ascii(out, false);
  if (l.group) l.group->save_to_ascii(out, false);
  if (l.dacl) l.dacl->save_to_ascii(out);
  if (l.sacl) l.sacl->save_to_ascii(out);
}

bool security_descriptor_c::read_from_ascii(string_reader_c& in) {
  clear();
  uint64_t rev = 0, ctl = 0, info = 0;
  if (!read_number(in, 0xFFFFFFFF, rev) || !read_number(in, 0xFFFF, ctl) || !read_number(in, 0xFFFFFFFF, info))
    return false;
  revision = uint32_t(rev);
  control = uint16_t(ctl);
  information = uint32_t(info);
  if (information & OWNER_SECURITY_INFORMATION) {
    owner = new sid_c;
    if (!owner->read_from_ascii(in, false)) return false;
  }
  if (information & GROUP_SECURITY_INFORMATION) {
    group = new sid_c;
    if (!group->read_from_ascii(in, false)) return false;
  }
  if ((information & DACL_SECURITY_INFORMATION) && (control & SE_DACL_PRESENT)) {
    dacl = new acl_c;
    if (!dacl->read_from_ascii(in)) return false;
  }
  if ((information & SACL_SECURITY_INFORMATION) && (control & SE_SACL_PRESENT)) {
    sacl = new acl_c;
    if (!sacl->read_from_ascii(in)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- XML

bool security_descriptor_c::to_xml(xml_item_c* item) const {
  ZKTR_ENTRY("security_descriptor_c::to_xml");
  if (!item) return false;
  uint32_t length = 0;
  void* relative = get_relative(&length);
  if (!relative) return false;
  utl_stream_c data;
  base64_encode_block(relative, length, data);
  std::free(relative);
  const bool ok = item->set_attribute("Sz", length) && item->set_attribute("Dt", data.c_str());
  if (ok && has_local_sid_table) {
    utl_stream_c text;
    table_text(*this, text);
    utl_stream_c encoded;
    base64_encode_block(text.c_str(), text.length() + 1, encoded);
    item->set_attribute("Ts", static_cast<unsigned>(text.length() + 1));
    item->set_attribute("Td", encoded.c_str());
  }
  return ok;
}

bool security_descriptor_c::from_xml(const xml_item_c* item) {
  ZKTR_ENTRY("security_descriptor_c::from_xml");
  clear();
  uint64_t size = 0;
  const char* data = item ? item->attribute_text("Dt") : nullptr;
  if (!attribute_number(item, "Sz", relative_max, size) || size == 0 || !data) return false;
  const utl_stream_c encoded(data, std::strlen(data));
  std::vector<char> bytes(base64_c::decoded_size_max(encoded.length()) + 1);
  size_t decoded = bytes.size();
  if (!base64_c::decode(encoded, bytes.data(), &decoded)) return false;
  if (decoded > size) decoded = size_t(size);
  // Outside bytes: the descriptor must lie wholly inside what was decoded.
  if (!is_valid_sd_within(bytes.data(), decoded)) {
    ZKTR_PRINT(TR_ERROR, "Security descriptor data is not valid (%u bytes)\n", unsigned(decoded));
    return false;
  }
  const bool ok = set_values(bytes.data(), 0xF);
  uint64_t table_size = 0;
  const char* table_data = item->attribute_text("Td");
  if (attribute_number(item, "Ts", table_text_max, table_size) && table_size > 0 && table_data) {
    const utl_stream_c table_encoded(table_data, std::strlen(table_data));
    std::vector<char> text(base64_c::decoded_size_max(table_encoded.length()) + 1, 0);
    size_t n = text.size() - 1;
    if (base64_c::decode(table_encoded, text.data(), &n)) {
      if (n > table_size) n = size_t(table_size);
      text[n] = 0;
      string_reader_c reader;
      reader.set_text(text.data(), n);
      uint64_t count = 0;
      if (read_number(reader, 0xFFFFFFFF, count)) {
        for (uint64_t i = 0; i < count; ++i) {
          auto* sid = new sid_c;
          if (!sid->read_from_ascii(reader, true)) {
            delete sid;
            break;
          }
          local_sid_table.add(sid);
        }
      }
    }
    has_local_sid_table = local_sid_table.count() > 0;
  }
  return ok;
}
