// Fields made by the factory for each column type, their readers and the
// display strings of fields and records.
#include "application_db/wsql_types.h"

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Builds fields through the factory, writes raw bytes into their buffers as a driver would, and
// reads them back through the stream operators, string readers and display strings. A field holds
// an array of elements with one indicator each, and a current index selects the element to read.
// Records collect such fields in order and find them by position or by name. No connection is
// needed, so each test must fill the buffers and indicators itself.
TEST(wsql_field_factory, prototype_per_column_type) {
  struct case_s {
    int32_t column_type;
    int32_t field_type;  // 0: no field
    int32_t kind;
  } cases[] = {
      {SQL_WVARCHAR, SQL_CHAR, wsql_n::kind_text},       {SQL_WCHAR, SQL_CHAR, wsql_n::kind_text},
      {SQL_CHAR, SQL_CHAR, wsql_n::kind_text},           {SQL_VARCHAR, SQL_CHAR, wsql_n::kind_text},
      {SQL_TYPE_DATE, SQL_CHAR, wsql_n::kind_text},      {SQL_TYPE_TIME, SQL_CHAR, wsql_n::kind_text},
      {SQL_BIGINT, SQL_NUMERIC, wsql_n::kind_numeric},   {SQL_NUMERIC, SQL_NUMERIC, wsql_n::kind_numeric},
      {SQL_DECIMAL, SQL_NUMERIC, wsql_n::kind_numeric},  {SQL_DOUBLE, SQL_DOUBLE, wsql_n::kind_double},
      {SQL_INTEGER, SQL_INTEGER, wsql_n::kind_integer},  {SQL_SMALLINT, SQL_INTEGER, wsql_n::kind_integer},
      {SQL_FLOAT, SQL_FLOAT, wsql_n::kind_float},        {SQL_REAL, SQL_FLOAT, wsql_n::kind_float},
      {SQL_BIT, 0, 0}, {SQL_TINYINT, 0, 0}, {SQL_VARBINARY, 0, 0}, {SQL_TYPE_TIMESTAMP, 0, 0},
      {SQL_WLONGVARCHAR, 0, 0},
  };
  wsql_field_factory_c factory;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.column_type);
    // The same size and element count go to each type, and the caller owns the result.
    std::unique_ptr<wsql_field_c> f(factory._get_new_field(c.column_type, 40, "col", 3));
    // For an unsupported column type both the new field and the prototype's clone are null.
    if (!c.field_type) {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(factory._clone(c.column_type), nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->get_field_type(), c.field_type);
    EXPECT_EQ(f->get_field_sql_type(), c.kind);
    EXPECT_STREQ(f->get_field_name(), "col");
    EXPECT_EQ(f->get_field_array_size(), 3u);
    // The size is kept as given, even for an integer column whose element takes 4 bytes.
    EXPECT_EQ(f->get_field_size(), 40u);
    EXPECT_NE(f->_get_pointer(), nullptr);
    // Fresh buffers: zeroed, indicators 0.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f->_get_null_ind()[i], 0);
  }
}

// A field of the factory with its current element set.
template <class T>
std::unique_ptr<wsql_field_c> field_holding(int32_t type, T value, uint64_t size = sizeof(T)) {
  static wsql_field_factory_c factory;
  std::unique_ptr<wsql_field_c> f(factory._get_new_field(type, size, "v", 1));
  // T must have the element's own layout: double for numeric and double fields, int32_t for
  // integer fields.
  std::memcpy(f->_get_pointer(), &value, sizeof(T));
  // A byte length marks the element as present; SQL_NULL_DATA would make it null.
  f->_get_null_ind()[0] = SQLLEN(sizeof(T));
  return f;
}

TEST(wsql_field, readers_by_kind) {
  auto numeric = field_holding(SQL_NUMERIC, 12.9);
  uint32_t u = 0;
  int32_t i = 0;
  u << *numeric;
  i << *numeric;
  // The fraction is cut off, so 12.9 gives 12 and not 13.
  EXPECT_EQ(u, 12u);
  EXPECT_EQ(i, 12);

  auto integer = field_holding(SQL_INTEGER, int32_t(-70000));
  long l = 0;
  int16_t s = 0;
  // Starts at a nonzero value, so a reader that left it untouched would be noticed.
  uint64_t wide = 7;
  i = 0;
  l << *integer;
  s << *integer;
  i << *integer;
  wide << *integer;
  EXPECT_EQ(l, -70000);
  // Only the low 16 bits survive: -70000 is FFFEEE90 in hexadecimal, and EE90 read as a signed
  // value is -4464.
  EXPECT_EQ(s, int16_t(-70000 & 0xFFFF));
  EXPECT_EQ(i, -70000);
  // A 4-byte element is never read as 8 bytes.
  EXPECT_EQ(wide, uint64_t(uint32_t(-70000)));

  auto big = field_holding(SQL_DOUBLE, 3e9);
  i = 0;
  i << *big;
  // 3e9 lies above the 32-bit maximum of 2147483647, so the reader stops at that limit instead of
  // wrapping.
  EXPECT_EQ(i, INT32_MAX);
}

TEST(wsql_field, text_null_and_display) {
  wsql_field_factory_c factory;
  // The size is in bytes: 8 bytes are four UTF-16 units, and two elements make a buffer of 16
  // bytes.
  std::unique_ptr<wsql_field_c> text(factory._get_new_field(SQL_WVARCHAR, 8, "name", 2));
  // Four units, no terminator in the element: the reader stays inside it.
  const char16_t abcd[4] = {u'a', u'b', u'c', u'd'};
  std::memcpy(text->_get_pointer(), abcd, 8);
  const char16_t ef[2] = {u'e', 0};
  // The second element begins at byte 8, directly behind the first.
  std::memcpy(static_cast<char*>(text->_get_pointer()) + 8, ef, 4);
  EXPECT_STREQ(text->get_field_string_value(), "abcd");
  // Moves the current element from the first to the second; the string readers and is_null follow
  // it.
  text->_incr_array_indx();
  EXPECT_STREQ(text->get_field_string_value(), "e");
  std::string s;
  s << *text;
  EXPECT_EQ(s, "e");
  utl_stream_c first;
  first << *text;  // the start of the buffer
  EXPECT_STREQ(first.c_str(), "abcd");

  // Indicators are per element, and index 1 is the current one here.
  text->_get_null_ind()[1] = SQL_NULL_DATA;
  EXPECT_TRUE(text->is_null());
  utl_stream_c shown;
  text->get_display_string(shown, true);
  // A null field still shows its name, followed by no value.
  EXPECT_STREQ(shown.c_str(), "name: ");

  auto d = field_holding(SQL_DOUBLE, 2.5);
  utl_stream_c dv;
  d->get_display_string(dv, false);
  EXPECT_STREQ(dv.c_str(), "2.5 ");
}

TEST(wsql_record, positions_names_and_display) {
  wsql_field_factory_c factory;
  wsql_record_c record;
  wsql_field_c* id = factory._get_new_field(SQL_INTEGER, 4, "id", 1);
  wsql_field_c* name = factory._get_new_field(SQL_WVARCHAR, 20, "name", 1);
  // The order of insertion sets the positions, so id comes first and name second.
  record._insert_field(id);
  record._insert_field(name);
  const int32_t seven = 7;
  // Filled after insertion: the record shows these values because it holds this very field, not a
  // copy.
  std::memcpy(id->_get_pointer(), &seven, 4);
  const char16_t ann[] = u"ann";
  std::memcpy(name->_get_pointer(), ann, sizeof ann);

  EXPECT_EQ(record.num_of_fields(), 2u);
  // The index operator counts from 1 and gives null for 0 and past the end, whereas
  // get_name_of_field counts from 0.
  EXPECT_EQ(record[0], nullptr);
  EXPECT_EQ(record[1], id);
  EXPECT_EQ(record[3], nullptr);
  EXPECT_STREQ(record.get_name_of_field(1), "name");
  EXPECT_EQ(record.get_name_of_field(2), nullptr);
  EXPECT_EQ(record.get_field_by_name("name"), name);
  // Names are matched with their case.
  EXPECT_EQ(record.get_field_by_name("NAME"), nullptr);

  utl_stream_c with, without;
  record.get_display_string(with, true);
  record.get_display_string(without, false);
  EXPECT_STREQ(with.c_str(), "id: 7 name: ann ");
  EXPECT_STREQ(without.c_str(), "7 ann ");

  record._reset();
  EXPECT_EQ(record.num_of_fields(), 0u);
}

}  // namespace
