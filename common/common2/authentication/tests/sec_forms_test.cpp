#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "authentication/acl.h"
#include "utl/serial_data.h"
#include "utl/typed_list.h"
#include "utl/string_reader.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

sid_c forms_sid_of(std::initializer_list<uint32_t> subs, uint8_t authority = 5) {
  std::vector<uint32_t> values(subs);
  sid_c sid;
  sid.set_parts(sid_identifier_authority_c(0, 0, 0, 0, 0, authority),
                static_cast<uint8_t>(values.size()), values.data());
  return sid;
}

std::vector<uint8_t> bytes_of(const base_serial_data_c& data) {
  return std::vector<uint8_t>(data.get_data(), data.get_data() + data.get_size());
}

ace_c system_full_control() {
  const sid_c system = forms_sid_of({18});
  ace_c ace;
  ace.set_ace_by_sid(&system, 0x1F01FF);
  return ace;
}

// A list with an allowed, a denied and an inherited audit entry; names on the SIDs.
acl_c sample_list() {
  acl_c acl;
  sid_c alice = forms_sid_of({21, 10, 20, 30, 1000});
  alice.set_account_name("alice smith");
  acl.add_ace(&alice, 0x120089);
  const sid_c admins = forms_sid_of({32, 544});
  acl.add_ace(&admins, 0x1F01FF);
  return acl;
}

void expect_same_list(const acl_c& a, const acl_c& b) {
  EXPECT_EQ(a.is_null(), b.is_null());
  EXPECT_EQ(a.revision(), b.revision());
  EXPECT_EQ(a.size(), b.size());
  ASSERT_EQ(a.ace_count(), b.ace_count());
  for (size_t i = 0; i < a.ace_count(); ++i) {
    const ace_c* x = a.ace_at(i);
    const ace_c* y = b.ace_at(i);
    EXPECT_EQ(x->header.type, y->header.type);
    EXPECT_EQ(x->header.flags, y->header.flags);
    EXPECT_EQ(x->header.size, y->header.size);
    EXPECT_EQ(x->mask, y->mask);
    EXPECT_EQ(x->object_flags, y->object_flags);
    EXPECT_TRUE(x->sid == y->sid);
    // Entries never carry GUIDs in any form.
    const sec_sys_n::GUID zero{};
    EXPECT_EQ(std::memcmp(&y->object_type, &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(&y->inherited_object_type, &zero, sizeof zero), 0);
  }
}

}  // namespace

TEST(sec_forms, allow_entry_for_local_system_in_byte_form) {
  base_serial_data_c out;
  system_full_control().serialize(out);
  const std::vector<uint8_t> expected = {0x00, 0x03, 0x00, 0x14, 0x00, 0x1F, 0x01, 0xFF,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x12};
  EXPECT_EQ(bytes_of(out), expected);

  out.rewind();
  ace_c back;
  back.unserialize(out);
  EXPECT_FALSE(out.is_bad());
  EXPECT_EQ(back.header.size, 0x14);
  EXPECT_EQ(back.mask, 0x1F01FFu);
  EXPECT_TRUE(back.sid == forms_sid_of({18}));
}

TEST(sec_forms, sid_text_and_xml_forms) {
  const sid_c system = forms_sid_of({18});
  utl_stream_c text;
  system.save_to_ascii(text, false);
  EXPECT_STREQ(text.c_str(), "0 0 0 0 0 5 1 18 ");

  xml_item_c item("Sid");
  ASSERT_TRUE(system.to_xml(&item));
  EXPECT_STREQ(item.attribute_text("N"), "1");
  xml_item_c* list = item.first_child_item();
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->name(), "L");
  ASSERT_NE(list->first_child_item(), nullptr);
  EXPECT_STREQ(list->first_child_item()->name(), "V");
  EXPECT_STREQ(list->first_child_item()->attribute_text("D"), "18");
  EXPECT_EQ(list->first_child_item()->next_sibling_item(), nullptr);
  xml_item_c* ia = list->next_sibling_item();
  ASSERT_NE(ia, nullptr);
  EXPECT_STREQ(ia->name(), "Ia");
  const char* expected[6] = {"0", "0", "0", "0", "0", "5"};
  const char* names[6] = {"a0", "a1", "a2", "a3", "a4", "a5"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(ia->first_child_item()->attribute_text(names[i]), expected[i]);
  EXPECT_EQ(ia->next_sibling_item(), nullptr);  // no name, no "Nt"

  sid_c back;
  ASSERT_TRUE(back.from_xml(&item));
  EXPECT_TRUE(back == system);
}

TEST(sec_forms, a_space_in_a_name_travels_as_an_at_sign) {
  sid_c sid = forms_sid_of({21, 1, 2, 3, 1001});
  sid.set_account_name("Backup Operator X");
  utl_stream_c text;
  sid.save_to_ascii(text, true);
  EXPECT_STREQ(text.c_str(), "0 0 0 0 0 5 5 21 1 2 3 1001 Backup@Operator@X ");
  string_reader_c reader(text.c_str());
  sid_c back;
  ASSERT_TRUE(back.read_from_ascii(reader, true));
  EXPECT_TRUE(back == sid);
  EXPECT_STREQ(back.account_name(), "Backup Operator X");

  // The name is read after a count of 0 as well; an empty name keeps its place.
  sid_c empty_count;
  empty_count.set_account_name("nobody");
  utl_stream_c t2;
  empty_count.save_to_ascii(t2, true);
  sid_c unnamed = forms_sid_of({18});
  unnamed.save_to_ascii(t2, true);
  string_reader_c r2(t2.c_str());
  sid_c a, b;
  ASSERT_TRUE(a.read_from_ascii(r2, true));
  ASSERT_TRUE(b.read_from_ascii(r2, true));
  EXPECT_STREQ(a.account_name(), "nobody");
  EXPECT_TRUE(b == unnamed);
  EXPECT_STREQ(b.account_name(), "");
}

TEST(sec_forms, sid_text_readers_refuse_out_of_range_and_malformed_numbers) {
  const char* bad[] = {
      "0 0 0 0 0 256 1 18 ",        // authority byte above 255
      "0 0 0 0 0 5 256 ",           // count above 255
      "0 0 0 0 0 5 1 4294967296 ",  // subauthority above 32 bits
      "0 0 0 0 0 5 1 -1 ",          // sign
      "0 0 0 0 0 5 1 1x ",          // not a whole number
      "0 0 0 0 0 5 2 18 ",          // one subauthority missing
      "",
  };
  for (const char* text : bad) {
    string_reader_c reader(text);
    sid_c sid;
    EXPECT_FALSE(sid.read_from_ascii(reader, false)) << text;
  }
  string_reader_c no_name("0 0 0 0 0 5 1 18 ");
  sid_c sid;
  EXPECT_FALSE(sid.read_from_ascii(no_name, true));
}

TEST(sec_forms, sid_byte_form_with_and_without_name) {
  sid_c sid = forms_sid_of({21, 7, 1000});
  sid.set_account_name("bob");
  base_serial_data_c out;
  sid.serialize(out, true);
  sid.serialize(out, false);
  EXPECT_EQ(out.get_size(), 7u + 12 + 4 + 4 + 7 + 12);
  out.rewind();
  sid_c a, b;
  a.unserialize(out, true);
  b.unserialize(out, false);
  EXPECT_FALSE(out.is_bad());
  EXPECT_STREQ(a.account_name(), "bob");
  EXPECT_TRUE(a == sid);
  EXPECT_TRUE(b == sid);
  EXPECT_STREQ(b.account_name(), "");

  // A malformed name string (count 0) leaves the name empty.
  base_serial_data_c bad;
  forms_sid_of({18}).serialize(bad, false);
  bad.append_uint(0);
  bad.rewind();
  sid_c c;
  c.unserialize(bad, true);
  EXPECT_STREQ(c.account_name(), "");
  EXPECT_TRUE(bad.is_bad());

  // Short data gives zero fields and the failure flag.
  const uint8_t short_sid[] = {0, 0, 0, 0, 0, 5, 3, 0, 0, 0, 1};
  base_serial_data_c in(short_sid, sizeof short_sid);
  in.rewind();
  sid_c d;
  d.unserialize(in, false);
  EXPECT_TRUE(in.is_bad());
  EXPECT_EQ(d.subauthority_count(), 3);
  EXPECT_EQ(d.subauthority(0), 1u);
  EXPECT_EQ(d.subauthority(1), 0u);
}

TEST(sec_forms, mixed_form_length) {
  for (std::initializer_list<uint32_t> subs : {std::initializer_list<uint32_t>{},
                                               std::initializer_list<uint32_t>{18},
                                               std::initializer_list<uint32_t>{21, 1, 2, 3, 500}}) {
    base_serial_data_c out;
    forms_sid_of(subs).serialize_mixed(out);
    EXPECT_EQ(out.get_size(), 8 * subs.size() + 13);
  }
  base_serial_data_c a, b;
  forms_sid_of({1, 2}).serialize_mixed(a);
  forms_sid_of({2, 1}).serialize_mixed(b);
  EXPECT_NE(bytes_of(a), bytes_of(b));
}

TEST(sec_forms, null_and_empty_lists) {
  acl_c null_list;
  null_list.empty_acl();
  base_serial_data_c out;
  null_list.serialize(out);
  EXPECT_EQ(bytes_of(out), std::vector<uint8_t>{0x01});
  utl_stream_c text;
  null_list.save_to_ascii(text);
  EXPECT_STREQ(text.c_str(), "True ");

  acl_c empty;
  empty.clear();
  empty.initialize_empty_acl();
  base_serial_data_c out2;
  empty.serialize(out2);
  EXPECT_EQ(bytes_of(out2), (std::vector<uint8_t>{0, 0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 0, 0}));

  out.rewind();
  acl_c back;
  back.unserialize(out);
  EXPECT_TRUE(back.is_null());
  string_reader_c reader(text.c_str());
  acl_c back_text;
  ASSERT_TRUE(back_text.read_from_ascii(reader));
  EXPECT_TRUE(back_text.is_null());
}

TEST(sec_forms, lists_round_trip_through_every_form) {
  acl_c acl = sample_list();
  // An entry of a type that only travels in the stored forms.
  ace_c deny = system_full_control();
  deny.header.type = 1;
  deny.header.flags = 0x10;
  ptr_list_ct<ace_c> extra;
  extra.append(new ace_c(deny));
  acl.add_aces(extra);
  extra.remove_all();

  base_serial_data_c bytes;
  acl.serialize(bytes);
  bytes.rewind();
  acl_c from_bytes;
  from_bytes.unserialize(bytes);
  EXPECT_FALSE(bytes.is_bad());
  EXPECT_EQ(bytes.get_position(), bytes.get_size());
  expect_same_list(acl, from_bytes);

  utl_stream_c text;
  acl.save_to_ascii(text);
  string_reader_c reader(text.c_str());
  acl_c from_text;
  ASSERT_TRUE(from_text.read_from_ascii(reader));
  expect_same_list(acl, from_text);

  xml_item_c item("Dacl");
  ASSERT_TRUE(acl.to_xml(&item));
  acl_c from_xml;
  ASSERT_TRUE(from_xml.from_xml(&item));
  expect_same_list(acl, from_xml);
  EXPECT_STREQ(item.attribute_text("N"), "False");
  xml_item_c* first = item.first_child_item()->first_child_item();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->name(), "Ace");
  EXPECT_STREQ(first->attribute_text("T"), "{00000000-0000-0000-0000-000000000000}");
}

TEST(sec_forms, list_byte_reader_stops_at_the_end_of_the_data) {
  base_serial_data_c out;
  sample_list().serialize(out);
  // Claim a billion entries; the data holds two.
  std::vector<uint8_t> data = bytes_of(out);
  data[9] = 0x3B;
  data[10] = 0x9A;
  data[11] = 0xCA;
  data[12] = 0x00;
  base_serial_data_c in(data.data(), data.size());
  in.rewind();
  acl_c acl;
  acl.unserialize(in);
  EXPECT_TRUE(in.is_bad());
  EXPECT_EQ(acl.ace_count(), 2u);
}

TEST(sec_forms, a_stored_size_beyond_any_system_list_is_not_built) {
  // Revision 2, size 4294901760, no entries: nothing is allocated for it.
  const uint8_t data[] = {0, 0, 0, 0, 2, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
  base_serial_data_c in(data, sizeof data);
  in.rewind();
  acl_c acl;
  acl.unserialize(in);
  ASSERT_FALSE(in.is_bad());
  EXPECT_EQ(acl.size(), 0xFFFF0000u);
  EXPECT_EQ(acl.create_ACL(false), nullptr);
}

TEST(sec_forms, xml_readers_need_their_fields) {
  xml_item_c sid_item("Sid");
  ASSERT_TRUE(forms_sid_of({21, 5, 6}).to_xml(&sid_item));
  // Fewer V children than N empties the SID and fails.
  sid_item.set_attribute("N", 4u);
  sid_c sid = forms_sid_of({1});
  EXPECT_FALSE(sid.from_xml(&sid_item));
  EXPECT_EQ(sid.subauthority_count(), 0);
  // V children without "D" are skipped.
  sid_item.set_attribute("N", 3u);
  xml_tree_remove(sid_item.first_child_item()->first_child_item());  // drop the first value
  xml_item_c* list = sid_item.first_child_item();
  xml_tree_get_or_create("V", list, false);                          // a V without D
  xml_tree_get_or_create("V", list, false)->set_attribute("D", 9u);
  ASSERT_TRUE(sid.from_xml(&sid_item));
  EXPECT_EQ(sid.subauthority(0), 5u);
  EXPECT_EQ(sid.subauthority(2), 9u);

  xml_item_c no_authority("Sid");
  no_authority.set_attribute("N", 0u);
  EXPECT_FALSE(sid.from_xml(&no_authority));

  xml_item_c ace_item("Ace");
  ASSERT_TRUE(system_full_control().to_xml(&ace_item));
  ace_c ace;
  ASSERT_TRUE(ace.from_xml(&ace_item));
  xml_item_c no_guid("Ace");
  no_guid.set_attribute("M", 1u);
  no_guid.set_attribute("F", 0u);
  EXPECT_FALSE(ace.from_xml(&no_guid));

  xml_item_c acl_item("Dacl");
  acl_item.set_attribute("N", "False");
  acl_item.set_attribute("R", 2u);
  EXPECT_FALSE(acl_c().from_xml(&acl_item));  // no "S"
  acl_item.set_attribute("S", 8u);
  acl_c acl;
  ASSERT_TRUE(acl.from_xml(&acl_item));  // no "L": no entries
  EXPECT_EQ(acl.ace_count(), 0u);
  xml_item_c* entries = xml_tree_get_or_create("L", &acl_item, false);
  xml_tree_get_or_create("Ace", entries, false);  // an entry without fields
  EXPECT_FALSE(acl.from_xml(&acl_item));
  acl_item.set_attribute("N", "maybe");
  EXPECT_FALSE(acl.from_xml(&acl_item));
}

TEST(sec_forms, entry_and_header_text_forms) {
  utl_stream_c text;
  system_full_control().save_to_ascii(text);
  EXPECT_STREQ(text.c_str(), "0 3 20 2032127 0 0 0 0 0 0 5 1 18 ");
  const char* bad[] = {"0 3 65536 1 0 0 0 0 0 0 5 0 ", "256 3 20 1 0 0 0 0 0 0 5 0 ",
                       "0 3 20 4294967296 0 0 0 0 0 0 5 0 ", "0 3 20 1 0 0 0 0 0 0 5 "};
  for (const char* t : bad) {
    string_reader_c reader(t);
    ace_c ace;
    EXPECT_FALSE(ace.read_from_ascii(reader)) << t;
  }
}
