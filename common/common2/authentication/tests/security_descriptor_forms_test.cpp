#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "authentication/security_descriptor.h"
#include "host_root_fixture.h"
#include "utl/digest.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "utl/string_reader.h"
#include "utl/xml_item.h"

using namespace sec_sys_n;

namespace {

using bytes_t = std::vector<uint8_t>;

sid_c sd_forms_sid_of(std::initializer_list<uint32_t> subs, uint8_t authority = 5) {
  std::vector<uint32_t> values(subs);
  sid_c sid;
  sid.set_parts(sid_identifier_authority_c(0, 0, 0, 0, 0, authority), static_cast<uint8_t>(values.size()),
                values.data());
  return sid;
}

bytes_t sd_forms_bytes_of(const base_serial_data_c& data) {
  return bytes_t(data.get_data(), data.get_data() + data.get_size());
}

// Owner, group, a DACL of two entries and a SACL of one.
security_descriptor_c full() {
  security_descriptor_c d;
  const sid_c user = sd_forms_sid_of({21, 7, 8, 9, 1001}), admins = sd_forms_sid_of({32, 544}), system = sd_forms_sid_of({18});
  d.information = 0xF;
  d.control = SE_DACL_PRESENT | SE_SACL_PRESENT | SE_DACL_PROTECTED | SE_SELF_RELATIVE;
  d.set_owner(&user);
  d.set_group(&admins);
  d.dacl = new acl_c;
  d.dacl->add_ace(&user, 0x1F01FF);
  d.dacl->add_ace(&system, 0x120089);
  d.sacl = new acl_c;
  d.sacl->add_ace(&admins, 0x10000);
  return d;
}

void expect_same(const security_descriptor_c& a, const security_descriptor_c& b) {
  EXPECT_EQ(a.information, b.information);
  EXPECT_EQ(a.control, b.control);
  EXPECT_EQ(a.revision, b.revision);
  ASSERT_EQ(a.owner != nullptr, b.owner != nullptr);
  if (a.owner) {
    EXPECT_EQ(*a.owner, *b.owner);
  }
  ASSERT_EQ(a.group != nullptr, b.group != nullptr);
  if (a.group) {
    EXPECT_EQ(*a.group, *b.group);
  }
  for (auto [x, y] : {std::pair{a.dacl, b.dacl}, std::pair{a.sacl, b.sacl}}) {
    ASSERT_EQ(x != nullptr, y != nullptr);
    if (!x) continue;
    EXPECT_EQ(x->is_null(), y->is_null());
    ASSERT_EQ(x->ace_count(), y->ace_count());
    for (size_t i = 0; i < x->ace_count(); ++i) {
      EXPECT_EQ(x->ace_at(i)->sid, y->ace_at(i)->sid);
      EXPECT_EQ(x->ace_at(i)->mask, y->ace_at(i)->mask);
    }
  }
}

class descriptor_forms_test : public host_root_fixture {};

}  // namespace

TEST_F(descriptor_forms_test, empty_descriptor_is_four_zero_bytes) {
  security_descriptor_c d;
  d.revision = 0;
  base_serial_data_c out;
  d.serialize(out, false);
  EXPECT_EQ(sd_forms_bytes_of(out), bytes_t(4, 0));
  out.rewind();
  security_descriptor_c back;
  back.information = 3;
  EXPECT_TRUE(back.unserialize(out, true));
  EXPECT_FALSE(out.is_bad());
  EXPECT_EQ(back.revision, 0u);
  EXPECT_EQ(back.information, 0u);
}

TEST_F(descriptor_forms_test, owner_only_descriptor_bytes) {
  security_descriptor_c d;
  d.information = 1;
  d.control = 0x8000;
  const sid_c system = sd_forms_sid_of({18});
  d.set_owner(&system);
  base_serial_data_c out;
  d.serialize(out, false);
  const bytes_t expected = {0, 0, 0, 1, 0, 0, 0, 1, 0x80, 0, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0, 0x12};
  EXPECT_EQ(sd_forms_bytes_of(out), expected);
  // Alone in its record, a descriptor without a table reads back whole and
  // does not mark the record damaged.
  out.rewind();
  security_descriptor_c back;
  EXPECT_TRUE(back.unserialize(out, true));
  EXPECT_FALSE(out.is_bad());
  expect_same(d, back);
  EXPECT_EQ(back.local_sid_table.count(), 0u);
}

TEST_F(descriptor_forms_test, digest_form_keeps_shared_control_bits_and_skips_null_lists) {
  security_descriptor_c d;
  d.information = 4;
  d.control = 0x9404;
  d.dacl = new acl_c;
  d.dacl->empty_acl();  // null
  base_serial_data_c out;
  d.serialize(out, true);
  EXPECT_EQ(sd_forms_bytes_of(out), (bytes_t{0, 0, 0, 1, 0, 0, 0, 4, 0x14, 0x00}));
  base_serial_data_c named;
  d.serialize_with_local_account_name(named);
  EXPECT_EQ(sd_forms_bytes_of(named), sd_forms_bytes_of(out));
}

TEST_F(descriptor_forms_test, full_descriptor_round_trips_through_every_form) {
  const security_descriptor_c d = full();
  base_serial_data_c bytes;
  d.serialize(bytes, false);
  bytes.rewind();
  security_descriptor_c from_bytes;
  EXPECT_TRUE(from_bytes.unserialize(bytes, true));
  EXPECT_FALSE(bytes.is_bad());
  expect_same(d, from_bytes);

  utl_stream_c text;
  d.save_to_ascii(text);
  string_reader_c reader(text.c_str());
  security_descriptor_c from_text;
  ASSERT_TRUE(from_text.read_from_ascii(reader)) << text.c_str();
  expect_same(d, from_text);

  xml_item_c item("Sd");
  ASSERT_TRUE(d.to_xml(&item));
  EXPECT_EQ(item.attribute_text("Ts"), nullptr);
  security_descriptor_c from_xml;
  ASSERT_TRUE(from_xml.from_xml(&item));
  EXPECT_EQ(from_xml.information, 0xFu);
  EXPECT_EQ(*from_xml.owner, *d.owner);
  EXPECT_EQ(from_xml.dacl->ace_count(), 2u);
  EXPECT_EQ(from_xml.sacl->ace_count(), 1u);
  EXPECT_FALSE(from_xml.has_local_sid_table);
}

TEST_F(descriptor_forms_test, parts_the_bits_do_not_name_cannot_shift_what_follows) {
  // An owner held without its bit, a DACL named but not held: the reader
  // takes exactly what the writer wrote, and the field after it survives.
  security_descriptor_c d;
  d.information = DACL_SECURITY_INFORMATION;
  d.control = SE_DACL_PRESENT;
  const sid_c system = sd_forms_sid_of({18});
  d.set_owner(&system);
  base_serial_data_c out;
  d.serialize(out, false);
  out.append_string("name.txt");
  out.rewind();
  security_descriptor_c back;
  back.unserialize(out, false);
  EXPECT_STREQ(out.extract_string(), "name.txt");
  EXPECT_FALSE(out.is_bad());

  utl_stream_c text;
  d.save_to_ascii(text);
  text << "tail";
  string_reader_c reader(text.c_str());
  ASSERT_TRUE(back.read_from_ascii(reader));
  utl_stream_c word;
  ASSERT_TRUE(reader.get_word(word));
  EXPECT_STREQ(word.c_str(), "tail");
}

TEST_F(descriptor_forms_test, a_record_field_after_the_descriptor_is_not_taken_for_a_table) {
  const security_descriptor_c d = full();
  base_serial_data_c out;
  d.serialize(out, false);
  out.append_string("file name");
  out.rewind();
  security_descriptor_c back;
  EXPECT_TRUE(back.unserialize(out, false));
  EXPECT_EQ(back.local_sid_table.count(), 0u);
  EXPECT_STREQ(out.extract_string(), "file name");
}

TEST_F(descriptor_forms_test, byte_table_is_read_when_last) {
  security_descriptor_c d = full();
  base_serial_data_c out;
  d.serialize(out, false);
  // Two SIDs with names, as a writer with local accounts adds them.
  out.append_uint(2);
  sid_c a = sd_forms_sid_of({21, 1, 2, 3, 1001}), b = sd_forms_sid_of({21, 1, 2, 3, 1002});
  a.set_account_name("alice");
  b.set_account_name("bob smith");
  a.serialize(out, true);
  b.serialize(out, true);
  out.rewind();
  security_descriptor_c back;
  EXPECT_TRUE(back.unserialize(out, true));
  EXPECT_FALSE(out.is_bad());
  ASSERT_EQ(back.local_sid_table.count(), 2u);
  EXPECT_STREQ(back.local_sid_table.at(1)->account_name(), "bob smith");
  EXPECT_FALSE(back.has_local_sid_table);
  // A count larger than the data: what is there is taken, nothing reserved.
  base_serial_data_c lying;
  d.serialize(lying, false);
  lying.append_uint(0xFFFFFFFF);
  a.serialize(lying, true);
  lying.rewind();
  EXPECT_TRUE(back.unserialize(lying, true));
  EXPECT_TRUE(lying.is_bad());
  EXPECT_EQ(back.local_sid_table.count(), 1u);
}

TEST_F(descriptor_forms_test, xml_table_without_local_accounts) {
  security_descriptor_c d = full();
  d.has_local_sid_table = true;
  xml_item_c item("Sd");
  ASSERT_TRUE(d.to_xml(&item));
  EXPECT_STREQ(item.attribute_text("Ts"), "3");
  EXPECT_STREQ(item.attribute_text("Td"), "MCAA");  // "0", a blank and the NUL
  security_descriptor_c back;
  ASSERT_TRUE(back.from_xml(&item));
  EXPECT_FALSE(back.has_local_sid_table);
}

TEST_F(descriptor_forms_test, xml_table_is_read) {
  security_descriptor_c d = full();
  xml_item_c item("Sd");
  ASSERT_TRUE(d.to_xml(&item));
  const std::string text = std::string("1 0 0 0 0 0 5 5 21 1 2 3 1001 alice@a ") + '\0';
  utl_stream_c td;
  base64_encode_block(text.data(), text.size(), td);
  item.set_attribute("Ts", static_cast<unsigned>(text.size()));
  item.set_attribute("Td", td.c_str());
  security_descriptor_c back;
  ASSERT_TRUE(back.from_xml(&item));
  ASSERT_TRUE(back.has_local_sid_table);
  ASSERT_EQ(back.local_sid_table.count(), 1u);
  EXPECT_STREQ(back.local_sid_table.at(0)->account_name(), "alice a");
}

TEST_F(descriptor_forms_test, xml_reader_refuses_what_is_not_a_descriptor) {
  security_descriptor_c d = full();
  xml_item_c good("Sd");
  ASSERT_TRUE(d.to_xml(&good));
  uint32_t length = 0;
  void* relative = d.get_relative(&length);
  ASSERT_NE(relative, nullptr);
  bytes_t damaged(static_cast<uint8_t*>(relative), static_cast<uint8_t*>(relative) + length);
  std::free(relative);
  store_u32(&damaged[4], length + 100);  // owner beyond the data
  utl_stream_c bad_data;
  base64_encode_block(damaged.data(), damaged.size(), bad_data);
  struct case_s {
    const char* what;
    const char* sz;
    const char* dt;
  };
  const std::string sz = std::to_string(length);
  const case_s cases[] = {
      {"no size", nullptr, good.attribute_text("Dt")},
      {"size 0", "0", good.attribute_text("Dt")},
      {"no data", sz.c_str(), nullptr},
      {"size not a number", "12x", good.attribute_text("Dt")},
      {"size cuts the descriptor", "24", good.attribute_text("Dt")},
      {"offset outside", sz.c_str(), bad_data.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    xml_item_c item("Sd");
    if (c.sz) item.set_attribute("Sz", c.sz);
    if (c.dt) item.set_attribute("Dt", c.dt);
    security_descriptor_c back;
    EXPECT_FALSE(back.from_xml(&item));
    EXPECT_EQ(back.owner, nullptr);
  }
}

TEST_F(descriptor_forms_test, text_reader_fails_on_a_missing_part) {
  const security_descriptor_c d = full();
  utl_stream_c text;
  d.save_to_ascii(text);
  const std::string whole = text.c_str();
  // Cuts at token ends, so no number is shortened into another valid one.
  const size_t last = whole.rfind(' ', whole.size() - 2) + 1;
  for (const size_t cut : {size_t(0), size_t(2), whole.find(' ', whole.size() / 2) + 1, last}) {
    string_reader_c reader(whole.substr(0, cut).c_str());
    security_descriptor_c back;
    EXPECT_FALSE(back.read_from_ascii(reader)) << cut;
  }
}
