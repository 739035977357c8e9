// Readers of the stored forms of a security descriptor. The first byte picks
// the reader, the rest is its input. Whatever a reader accepts is written
// again in every form; the byte form must read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "authentication/security_descriptor.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "utl/string_reader.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

void check_stable(const security_descriptor_c& sd) {
  base_serial_data_c first;
  sd.serialize(first, false);
  first.rewind();
  security_descriptor_c again;
  again.unserialize(first, true);
  if (first.is_bad()) std::abort();
  base_serial_data_c second;
  again.serialize(second, false);
  if (first.get_size() != second.get_size() || std::memcmp(first.get_data(), second.get_data(), first.get_size()) != 0)
    std::abort();
}

void write_all(const security_descriptor_c& sd) {
  check_stable(sd);
  base_serial_data_c digest;
  sd.serialize(digest, true);
  base_serial_data_c named;
  sd.serialize_with_local_account_name(named);
  utl_stream_c text;
  sd.save_to_ascii(text);
  string_reader_c reader(text.c_str());
  security_descriptor_c from_text;
  if (!from_text.read_from_ascii(reader)) std::abort();
  xml_item_c item("Sd");
  if (sd.to_xml(&item)) {
    security_descriptor_c from_xml;
    if (!from_xml.from_xml(&item)) std::abort();
  }
  uint32_t length = 0;
  if (void* relative = sd.get_relative(&length)) {
    if (!sec_sys_n::is_valid_sd_within(relative, length)) std::abort();
    std::free(relative);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* payload = data + 1;
  const size_t n = size - 1;
  const std::string text(reinterpret_cast<const char*>(payload), n);
  switch (data[0] % 5) {
    case 0:    // byte form, alone in its record
    case 1: {  // byte form with more of the record after it
      base_serial_data_c in(payload, n);
      in.rewind();
      security_descriptor_c sd;
      sd.unserialize(in, data[0] % 5 == 0);
      if (!in.is_bad()) write_all(sd);
      break;
    }
    case 2: {  // text form
      string_reader_c reader(text.c_str());
      security_descriptor_c sd;
      if (sd.read_from_ascii(reader)) write_all(sd);
      break;
    }
    case 3: {  // XML
      xml_tree_c tree;
      if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) break;
      security_descriptor_c sd;
      if (sd.from_xml(tree.root())) write_all(sd);
      break;
    }
    case 4: {  // self-relative system form
      if (!sec_sys_n::is_valid_sd_within(payload, n)) break;
      security_descriptor_c sd;
      if (sd.set_values(payload, 0xF)) write_all(sd);
      break;
    }
  }
  return 0;
}
