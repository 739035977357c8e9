// Oracle fields made by the factory for each external type, their readers,
// the display strings of dates and numbers and the time formatter.
#include "application_db/woci_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "platform/oci.h"

namespace {

TEST(woci_field_factory, prototype_per_external_type) {
  struct case_s {
    int32_t oci_type;
    int32_t field_type;  // 0: no field
    int32_t kind;
    uint32_t width;  // bytes of one element
  } cases[] = {
      {oci::sqlt_chr, oci::sqlt_str, woci_n::kind_text, 40}, {oci::sqlt_str, oci::sqlt_str, woci_n::kind_text, 40},
      {oci::sqlt_vcs, oci::sqlt_str, woci_n::kind_text, 40}, {oci::sqlt_afc, oci::sqlt_str, woci_n::kind_text, 40},
      {oci::sqlt_num, oci::sqlt_num, woci_n::kind_number, 8}, {oci::sqlt_int, oci::sqlt_int, woci_n::kind_integer, 4},
      {oci::sqlt_flt, oci::sqlt_flt, woci_n::kind_float, 4},  {oci::sqlt_dat, oci::sqlt_dat, woci_n::kind_date, 8},
      {oci::sqlt_uin, oci::sqlt_uin, woci_n::kind_unsigned, 4}, {oci::sqlt_lng, 0, 0, 0},
      {oci::sqlt_bin, 0, 0, 0}, {oci::sqlt_timestamp, 0, 0, 0}, {oci::sqlt_odt, 0, 0, 0},
  };
  woci_field_factory_c factory;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.oci_type);
    std::unique_ptr<woci_field_c> f(factory._clone(c.oci_type, 40, "COL", 3));
    if (!c.field_type) {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(factory._clone(c.oci_type), nullptr);
      EXPECT_EQ(woci_n::get_type_by_oci(c.oci_type), woci_n::kind_none);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->get_field_type(), c.field_type);
    EXPECT_EQ(f->get_field_woci_type(), c.kind);
    EXPECT_EQ(woci_n::get_type_by_oci(c.oci_type), c.kind);
    EXPECT_STREQ(f->get_field_name(), "COL");
    EXPECT_EQ(f->get_field_array_size(), 3u);
    EXPECT_EQ(f->_element_width(), c.width);
    ASSERT_NE(f->_get_pointer(), nullptr);
    // Fresh buffers: zeroed values, indicators 0, the last element writable.
    auto* values = static_cast<unsigned char*>(f->_get_pointer());
    for (uint32_t i = 0; i < 3 * c.width; ++i) ASSERT_EQ(values[i], 0) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f->_set_null_ind()[i], 0);
    EXPECT_FALSE(f->is_null());
  }
}

// A field of the factory holding one value as its first element.
template <class T>
std::unique_ptr<woci_field_c> woci_holding(int32_t type, T value, uint32_t size = sizeof(T)) {
  static woci_field_factory_c factory;
  std::unique_ptr<woci_field_c> f(factory._clone(type, size, "V", 1));
  std::memcpy(f->_get_pointer(), &value, sizeof(T));
  return f;
}

TEST(woci_field, readers_take_the_element_as_the_kind_says) {
  // NUMBER(10,0) arrives unsigned: the signed form gives its bits.
  auto big = woci_holding<uint32_t>(oci::sqlt_uin, 4000000000u);
  uint32_t u = 0;
  int32_t i = 0;
  EXPECT_EQ(u << *big, 4000000000u);
  EXPECT_EQ(i << *big, int32_t(4000000000u));
  // A number is a double, truncated into the target.
  auto num = woci_holding<double>(oci::sqlt_num, 8192.75);
  EXPECT_EQ(u << *num, 8192u);
  EXPECT_EQ(i << *num, 8192);
  auto negative = woci_holding<double>(oci::sqlt_num, -5e12);
  EXPECT_EQ(i << *negative, INT32_MIN);
  EXPECT_EQ(u << *negative, 0u);
  uint64_t bits = 0;
  double back = 0;
  bits << *num;
  std::memcpy(&back, &bits, 8);
  EXPECT_EQ(back, 8192.75);
  // 16-bit forms: the low half of the 4-byte element.
  auto wide = woci_holding<int32_t>(oci::sqlt_int, 0x12345678);
  int16_t s = 0;
  uint16_t us = 0;
  long l = 0;
  EXPECT_EQ(s << *wide, int16_t(0x5678));
  EXPECT_EQ(us << *wide, uint16_t(0x5678));
  EXPECT_EQ(l << *wide, 0x12345678L);
}

TEST(woci_field, text_is_read_in_place_within_its_element) {
  woci_field_factory_c factory;
  std::unique_ptr<woci_field_c> f(factory._clone(oci::sqlt_str, 6, "NAME", 2));
  // A NULL text field still gives its element: empty until fetched into.
  f->_set_null_ind()[0] = -1;
  EXPECT_TRUE(f->is_null());
  EXPECT_STREQ(f->get_field_string_value(), "");
  // A client filling the whole element without a terminator: cut at its
  // last byte, never read into the next element.
  std::memcpy(f->_get_pointer(), "abcdefXYZ", 9);
  f->_set_null_ind()[0] = 0;
  EXPECT_STREQ(f->get_field_string_value(), "abcde");
  EXPECT_EQ(static_cast<const void*>(f->get_field_string_value()), f->_get_pointer());
  char copy[8] = {};
  copy << *f;
  EXPECT_STREQ(copy, "abcde");
  f->_incr_array_indx();
  EXPECT_STREQ(f->get_field_string_value(), "XYZ");
  // Numbers have no text.
  auto n = woci_holding<int32_t>(oci::sqlt_int, 7);
  EXPECT_STREQ(n->get_field_string_value(), "");
}

TEST(woci_field, display_strings_and_dates) {
  const oci::date_s march{2024, 3, 5, 7, 4, 9, 0};
  struct case_s {
    std::unique_ptr<woci_field_c> field;
    const char* shown;
  };
  case_s cases[] = {
      {woci_holding(oci::sqlt_dat, march), "V: '5\\3\\2024 7:4:9 "},
      {woci_holding<int32_t>(oci::sqlt_int, -42), "V: -42 "},
      {woci_holding<uint32_t>(oci::sqlt_uin, 4000000000u), "V: 4000000000 "},
      {woci_holding<float>(oci::sqlt_flt, 2.5f), "V: 2.5 "},
      {woci_holding<double>(oci::sqlt_num, 12.25), "V: 12.25 "},
  };
  for (auto& c : cases) {
    utl_stream_c out;
    c.field->get_display_string(out, true);
    EXPECT_STREQ(out.c_str(), c.shown);
  }
  // A null shows only its name.
  cases[0].field->_set_null_ind()[0] = -1;
  utl_stream_c out;
  cases[0].field->get_display_string(out, true);
  EXPECT_STREQ(out.c_str(), "V: ");
  cases[0].field->_set_null_ind()[0] = 0;
  struct tm t {};
  t << *cases[0].field;
  EXPECT_EQ(t.tm_mday, 5);
  EXPECT_EQ(t.tm_mon, 2);
  EXPECT_EQ(t.tm_year, 124);
  EXPECT_EQ(t.tm_hour, 7);
  EXPECT_EQ(t.tm_min, 4);
  EXPECT_EQ(t.tm_sec, 9);
  EXPECT_EQ(t.tm_isdst, -1);
}

TEST(woci_record, fields_by_exact_name_and_position) {
  woci_field_factory_c factory;
  woci_record_c r;
  r._insert_field(factory._clone(oci::sqlt_int, 4, "VALUE", 1));
  r._insert_field(factory._clone(oci::sqlt_str, 8, "NAME", 1));
  EXPECT_NE(r.get_field_by_name("VALUE"), nullptr);
  EXPECT_EQ(r.get_field_by_name("value"), nullptr);
  EXPECT_EQ(r[1], r.get_field_by_name("VALUE"));
  EXPECT_EQ(r[0], nullptr);
  EXPECT_EQ(r[3], nullptr);
  EXPECT_STREQ(r.get_name_of_field(1), "NAME");
  EXPECT_EQ(r.get_name_of_field(2), nullptr);
  std::memcpy(r[2]->_get_pointer(), "abc", 4);
  utl_stream_c out;
  r.get_display_string(out, false);
  EXPECT_STREQ(out.c_str(), "0 abc ");
}

TEST(woci_time, formats_utc_digits) {
  const time_t when = 1709622249;  // 2024-03-05 07:04:09 UTC
  utl_stream_c out;
  out << "old";
  woci_n::format_time(out, &when);
  EXPECT_STREQ(out.c_str(), "20240305070409");
}

}  // namespace
