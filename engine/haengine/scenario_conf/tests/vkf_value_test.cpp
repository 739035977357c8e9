/*
 * Pins down how a text value converts to numbers, addresses, lists and enumeration indexes, and
 * what error state each conversion leaves behind. A conversion returns its result and also changes
 * the value: failures append to one error text, and asking for the text of a list replaces the
 * list. For that reason the order of calls inside a test matters, and a fresh value or a new
 * assignment is used wherever a clean error state is needed. The last test covers the static
 * helpers that translate address entries to number pairs and back.
 */
#include "scenario_conf/vkf_value.h"

#include <gtest/gtest.h>

#include <string>

#include "scenario_conf/vkf_enums.h"

namespace {

// The size check must come first: with a tail longer than the text, the unsigned subtraction would
// wrap and compare would throw out_of_range.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(VkfValue, FailedRangeTestKeepsTheValueInvalid) {
  // 300 is above the char limit of 127, so the result is 0 and the value is marked. The mark
  // outlives the call: as_int returns the right 300 yet still adds its own message behind the
  // first. Only the new assignment below resets the error text.
  vkf_value_c v("300");
  EXPECT_EQ(v.as_char(), 0);
  EXPECT_STREQ(v.error_text(), "Unable to convert \"300\" to char, input value is too big");
  // The wider conversion gives the number but the failure of the first stays.
  EXPECT_EQ(v.as_int(), 300);
  EXPECT_STREQ(v.error_text(),
               "Unable to convert \"300\" to char, input value is too big"
               "Unable to convert \"300\" to int, input value is too big");
  v = "300";
  EXPECT_EQ(v.as_int(), 300);
  EXPECT_STREQ(v.error_text(), "");
}

TEST(VkfValue, LongAndInt64) {
  // 5000000000 is above 2147483647, and the test expects long to be held to that 32-bit range
  // whatever the platform's long is. Assigning again before as_int64 is needed to drop the first
  // failure.
  vkf_value_c v("5000000000");
  EXPECT_EQ(v.as_long(), 0);
  EXPECT_TRUE(ends_with(v.error_text(), ", input value is too big")) << v.error_text();
  v = "5000000000";
  EXPECT_EQ(v.as_int64(), 5000000000LL);
  EXPECT_STREQ(v.error_text(), "");
  // Not a number at all: long still calls it too big, the 64-bit ones do not.
  vkf_value_c w("abc");
  EXPECT_EQ(w.as_long(), 0);
  EXPECT_STREQ(w.error_text(), "Unable to convert \"abc\" to long, input value is too big");
  vkf_value_c x("abc");
  EXPECT_EQ(x.as_int64(), 0);
  EXPECT_STREQ(x.error_text(), "Unable to convert \"abc\" to __int64");
  vkf_value_c y("abc");
  EXPECT_EQ(y.as_short(), 0);
  EXPECT_STREQ(y.error_text(), "Unable to convert \"abc\" to short");
}

TEST(VkfValue, UnsignedConversionsAndAddresses) {
  vkf_value_c ip("10.0.0.1");
  // The dotted form is read as one number with the first octet highest: 10 * 16777216 + 1 =
  // 167772161. The text itself stays as it was.
  EXPECT_EQ(ip.as_uint(), 167772161u);
  EXPECT_STREQ(ip.error_text(), "");
  EXPECT_FALSE(ip.is_error());
  EXPECT_STREQ(ip.as_text(), "10.0.0.1");
  vkf_value_c ul("10.0.0.1");
  EXPECT_EQ(ul.as_ulong(), 167772161u);

  vkf_value_c word("x10");
  EXPECT_EQ(word.as_uint(), 0u);
  EXPECT_STREQ(word.error_text(), "Unable to convert \"x10\" to unsigned int");
  // The all-zero address gives 0 together with an error text, so a caller can't tell it from
  // unreadable input by the result.
  vkf_value_c zero("0.0.0.0");
  EXPECT_EQ(zero.as_uint(), 0u);
  EXPECT_NE(std::string(zero.error_text()).find("unsigned int"), std::string::npos);

  vkf_value_c minus("-1");
  EXPECT_EQ(minus.as_uint64(), 0u);
  EXPECT_TRUE(minus.is_error());
  EXPECT_STREQ(minus.error_text(), "Unable to convert \"-1\" to __uint64");

  // This is 2^64 - 1, the largest unsigned value. The unsigned read succeeds and leaves no
  // message, so the text after the signed read holds that one failure alone.
  vkf_value_c big(18446744073709551615ull);
  EXPECT_EQ(big.as_uint64(), 18446744073709551615ull);
  EXPECT_EQ(big.as_int64(), 0);
  EXPECT_STREQ(big.error_text(), "Unable to convert \"18446744073709551615\" to __int64");

  vkf_value_c us("70000");
  EXPECT_EQ(us.as_ushort(), 0);
  EXPECT_STREQ(us.error_text(), "Unable to convert \"70000\" to unsigned short, input value is too big");
}

TEST(VkfValue, BoolAndEmpty) {
  vkf_value_c t("true");
  EXPECT_TRUE(t.as_bool());
  EXPECT_STREQ(t.error_text(), "");
  vkf_value_c n("maybe");
  EXPECT_FALSE(n.as_bool());
  EXPECT_STREQ(n.error_text(), "Unable to convert \"maybe\" to bool");
  vkf_value_c none;
  EXPECT_EQ(none.as_int(), 0);
  EXPECT_TRUE(none.is_error());
  // With a null expected string, EXPECT_STREQ passes only if the actual pointer is null too; an
  // empty string would fail here.
  EXPECT_STREQ(none.type_name(), nullptr);
}

TEST(VkfValue, ListsJoinIntoText) {
  vkf_string_array_c list;
  list.add("a");
  list.add("b");
  vkf_value_c v(list);
  // The list has to be looked at before as_text, which joins the entries with ", " and drops the
  // list. The second as_text shows that the joined text remains.
  ASSERT_NE(v.string_array(), nullptr);
  EXPECT_STREQ(v.as_text(), "a, b");
  EXPECT_EQ(v.string_array(), nullptr);
  EXPECT_STREQ(v.as_text(), "a, b");

  vkf_string_array_c empty;
  vkf_value_c e(empty);
  EXPECT_STREQ(e.as_text(), "");
  vkf_string_array_c no_list;
  // The entry is added all the same, but without the flag the value made from this array has an
  // empty text.
  no_list.set_has_list(false);
  no_list.add("hidden");
  vkf_value_c h(no_list);
  EXPECT_STREQ(h.as_text(), "");

  // Copies are deep; the constructor from a value without a list has no flag.
  vkf_value_c copy(v);
  // Built anew from the array because v lost its list in as_text above; the copy taken from v
  // therefore stands for the case without a list.
  vkf_value_c with(list);
  vkf_value_c copy2(with);
  ASSERT_NE(copy2.string_array(), nullptr);
  EXPECT_NE(copy2.string_array(), with.string_array());
  EXPECT_EQ(copy2.string_array()->count(), 2u);
  vkf_string_array_c from_plain(copy);
  EXPECT_FALSE(from_plain.has_list());
  vkf_string_array_c from_list(with);
  EXPECT_TRUE(from_list.has_list());
  EXPECT_EQ(from_list.count(), 2u);

  // A new text drops the list.
  with.set_text("plain");
  EXPECT_EQ(with.string_array(), nullptr);
  vkf_value_c s;
  s.set_string_array(&list);
  ASSERT_NE(s.string_array(), nullptr);
  // Null is a valid argument and removes the list.
  s.set_string_array(nullptr);
  EXPECT_EQ(s.string_array(), nullptr);
}

TEST(VkfValue, EnumerationsBothWays) {
  vkf_value_c v;
  v.assign_enum(VKF_ENUM_CONFIG_MODE, 1);
  EXPECT_STREQ(v.as_text(), "Regular");
  EXPECT_EQ(v.as_config_mode(), 1u);
  // Indexes without a name give an empty text instead of keeping "Regular" from the assignment
  // before.
  v.assign_enum(VKF_ENUM_CONFIG_MODE, 49);
  EXPECT_STREQ(v.as_text(), "");
  v.assign_enum(VKF_ENUM_CONFIG_MODE, 50);
  EXPECT_STREQ(v.as_text(), "");

  // Names are matched with case: "ha" is unknown and gives 4 with an error, while "Ha" gives 1.
  vkf_value_c p("ha");
  EXPECT_EQ(p.as_product(), 4u);
  EXPECT_STREQ(p.error_text(), "Unable to convert \"ha\" to Product");
  p = "Ha";
  EXPECT_EQ(p.as_product(), 1u);
  EXPECT_STREQ(p.error_text(), "");
  // An unknown enumeration number gives -1, and the message ends after "to " because there is no
  // name to put there.
  EXPECT_EQ(p.to_enum_index(18), -1);
  EXPECT_STREQ(p.error_text(), "Unable to convert \"Ha\" to ");

  // Each row calls one conversion through a member pointer. Rows with unknown text expect a fixed
  // fallback index, such as 13 for "nope" as an application or 48 for "x" as a cloud instance
  // type.
  struct {
    const char* text;
    uint32_t (vkf_value_c::*as)();
    uint32_t expected;
  } cases[] = {
      {"CustomApp", &vkf_value_c::as_application, 12},  {"nope", &vkf_value_c::as_application, 13},
      {"Scheduled", &vkf_value_c::as_replication_mode, 3}, {"Unlimited", &vkf_value_c::as_bandwidth, 15},
      {"Replica", &vkf_value_c::as_host_task, 3},       {"WeeklyActivity", &vkf_value_c::as_schedule, 1},
      {"x", &vkf_value_c::as_synchronization_type, 3},  {"FixSize", &vkf_value_c::as_virtual_hard_disk_type, 1},
      {"EC2", &vkf_value_c::as_virtual_platform_type, 4}, {"47", &vkf_value_c::as_cloud_instance_type, 47},
      {"x", &vkf_value_c::as_cloud_instance_type, 48},  {"io1", &vkf_value_c::as_ec2_ebs_volume_type, 1},
      {"PCNet32", &vkf_value_c::as_virtual_machine_nic_type, 5},
      {"3", &vkf_value_c::as_secure_communication_level, 3}, {"4", &vkf_value_c::as_secure_communication_level, 4},
  };
  for (auto& c : cases) {
    vkf_value_c value(c.text);
    EXPECT_EQ((value.*c.as)(), c.expected) << c.text;
  }
}

TEST(VkfValue, AssignmentsClearTheLookupFlagAndClearEmptiesAll) {
  vkf_value_c v("x");
  // An empty message still sets the flag and is replaced by a default text, so a failed lookup has
  // something to show.
  v.set_lookup_error("");
  EXPECT_TRUE(v.lookup_failed());
  EXPECT_STREQ(v.error_text(), "Lookup Error");
  v.set_lookup_error("Unable to find node with property Port");
  EXPECT_STREQ(v.error_text(), "Unable to find node with property Port");
  v = 5;
  EXPECT_FALSE(v.lookup_failed());
  v.set_type_name("Number");
  vkf_value_c w;
  w = v;
  EXPECT_STREQ(w.type_name(), "Number");
  EXPECT_STREQ(w.as_text(), "5");
  EXPECT_TRUE(w.equals(v));
  // A null message is accepted as well. After clear the flag and the text are gone, but is_error
  // stays true because an empty value counts as an error.
  w.set_lookup_error(nullptr);
  w.clear();
  EXPECT_FALSE(w.lookup_failed());
  EXPECT_STREQ(w.error_text(), "");
  EXPECT_EQ(w.type_name(), nullptr);
  EXPECT_TRUE(w.is_error());
  EXPECT_FALSE(w.equals(v));
}

TEST(VkfValue, AddressRangeEntries) {
  vkf_string_array_c list;
  // The checks below address these entries by index, so new ones belong at the end; index 8, one
  // past the last, is itself a case.
  list.add("10.1.2.3");
  list.add("10.1.2.0/255.255.255.0");
  list.add("10.1.2.3-10.1.2.9");
  list.add("256.1.1.1");
  list.add("10.1.2.3 ");
  list.add("");
  list.add("10.1.2.0/255.255.255.0 ");
  list.add("10.1.2.0/255.255.255.0x");
  // Both outputs start at 1 so that the mask of 0 for a plain address is seen to be written, not
  // left over.
  uint32_t first = 1;
  uint32_t mask = 1;
  ASSERT_TRUE(vkf_value_c::parse_ip_range_entry(list, 0, &first, &mask));
  // 10 * 16777216 + 1 * 65536 + 2 * 256 + 3 = 167838211.
  EXPECT_EQ(first, 167838211u);
  EXPECT_EQ(mask, 0u);
  ASSERT_TRUE(vkf_value_c::parse_ip_range_entry(list, 1, &first, &mask));
  EXPECT_EQ(first, 167838208u);
  EXPECT_EQ(mask, 4294967040u);
  // Refused are a dashed range, an octet above 255, an empty entry, trailing letters and an index
  // past the end. A trailing blank is accepted after an address and after a mask.
  EXPECT_FALSE(vkf_value_c::parse_ip_range_entry(list, 2, &first, &mask));
  EXPECT_FALSE(vkf_value_c::parse_ip_range_entry(list, 3, &first, &mask));
  EXPECT_TRUE(vkf_value_c::parse_ip_range_entry(list, 4, &first, &mask));
  EXPECT_FALSE(vkf_value_c::parse_ip_range_entry(list, 5, &first, &mask));
  EXPECT_TRUE(vkf_value_c::parse_ip_range_entry(list, 6, &first, &mask));
  EXPECT_FALSE(vkf_value_c::parse_ip_range_entry(list, 7, &first, &mask));
  EXPECT_FALSE(vkf_value_c::parse_ip_range_entry(list, 8, &first, &mask));

  string_array_c out;
  // The reverse direction: a mask of 0 writes the bare address without a slash, matching what
  // parsing gives for such an entry.
  vkf_value_c::append_ip_range_entry(out, 167838208u, 4294967040u);
  vkf_value_c::append_ip_range_entry(out, 167838211u, 0);
  ASSERT_EQ(out.count(), 2u);
  EXPECT_STREQ(out.at(0), "10.1.2.0/255.255.255.0");
  EXPECT_STREQ(out.at(1), "10.1.2.3");
}
