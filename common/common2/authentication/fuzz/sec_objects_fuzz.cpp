// Readers of the stored and system forms of SIDs, entries and lists. The first
// byte picks the reader, the rest is its input. Whatever a reader accepts is
// written again in every form; the byte form must read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "authentication/acl.h"
#include "utl/serial_data.h"
#include "utl/string_reader.h"
#include "utl/typed_list.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

void check_stable(const acl_c& acl) {
  base_serial_data_c first;
  acl.serialize(first);
  first.rewind();
  acl_c again;
  again.unserialize(first);
  if (first.is_bad()) std::abort();
  base_serial_data_c second;
  again.serialize(second);
  if (first.get_size() != second.get_size() ||
      std::memcmp(first.get_data(), second.get_data(), first.get_size()) != 0)
    std::abort();
}

void write_all(const acl_c& acl) {
  check_stable(acl);
  utl_stream_c text;
  acl.save_to_ascii(text);
  string_reader_c reader(text.c_str());
  acl_c from_text;
  if (!from_text.read_from_ascii(reader)) std::abort();
  xml_item_c item("Acl");
  if (acl.to_xml(&item)) {
    acl_c from_xml;
    if (!from_xml.from_xml(&item)) std::abort();
  }
  if (void* built = acl.create_ACL(false)) {
    if (!sec_sys_n::IsValidAcl(built)) std::abort();
    std::free(built);
  }
}

void write_all(const sid_c& sid) {
  base_serial_data_c bytes;
  sid.serialize(bytes, true);
  utl_stream_c text;
  sid.save_to_ascii(text, true);
  xml_item_c item("Sid");
  sid.to_xml(&item);
  size_t length = sid.get_textual_sid_length();
  std::string buffer(length, '\0');
  if (!sid.get_textual_sid(buffer.data(), &length)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const uint8_t* payload = data + 1;
  const size_t n = size - 1;
  const std::string text(reinterpret_cast<const char*>(payload), n);

  switch (selector % 8) {
    case 0: {  // SID byte form with name
      base_serial_data_c in(payload, n);
      in.rewind();
      sid_c sid;
      sid.unserialize(in, true);
      if (!in.is_bad()) write_all(sid);
      break;
    }
    case 1: {  // entry byte form
      base_serial_data_c in(payload, n);
      in.rewind();
      ace_c ace;
      ace.unserialize(in);
      if (!in.is_bad()) {
        acl_c acl;
        ptr_list_ct<ace_c> one;
        one.append(new ace_c(ace));
        acl.add_aces(one);
        one.remove_all();
        write_all(acl);
      }
      break;
    }
    case 2: {  // list byte form
      base_serial_data_c in(payload, n);
      in.rewind();
      acl_c acl;
      acl.unserialize(in);
      if (!in.is_bad()) write_all(acl);
      break;
    }
    case 3: {  // SID text form with name
      string_reader_c reader(text.c_str());
      sid_c sid;
      if (sid.read_from_ascii(reader, true)) write_all(sid);
      break;
    }
    case 4: {  // list text form
      string_reader_c reader(text.c_str());
      acl_c acl;
      if (acl.read_from_ascii(reader)) write_all(acl);
      break;
    }
    case 5: {  // XML: the root element as a list, an entry and a SID
      xml_tree_c tree;
      if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) break;
      acl_c acl;
      if (acl.from_xml(tree.root())) write_all(acl);
      ace_c ace;
      ace.from_xml(tree.root());
      sid_c sid;
      if (sid.from_xml(tree.root())) write_all(sid);
      break;
    }
    case 6: {  // system list
      if (!sec_sys_n::is_valid_acl_within(payload, n)) break;
      acl_c acl;
      acl.set_values(payload);
      write_all(acl);
      break;
    }
    case 7: {  // system SID
      if (!sec_sys_n::is_valid_sid_within(payload, n)) break;
      sid_c sid;
      if (sid.set_values(payload)) write_all(sid);
      break;
    }
  }
  return 0;
}
