#include "utl/fs_serial_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_root_fixture.h"
#include "trace_capture_scope.h"
#include "utl/file.h"

namespace {

class fs_serial_data_test : public host_root_fixture {};

TEST_F(fs_serial_data_test, values_written_to_a_file_read_back) {
  {
    file_serial_data_c out(0);
    ASSERT_TRUE(out.set_file_obj("C:/s.bin", "w"));
    out.append_uint(0xA1B2C3D4u);
    out.append_int64(-5);
    out.append_string("hello");
    out.append_sized("\x01\x02\x03", 3);
    EXPECT_FALSE(out.is_bad());
    EXPECT_EQ(out.get_position(), 4u + 8u + (4u + 6u) + (4u + 3u));
    EXPECT_EQ(out.get_size(), 0u);  // nothing is held in memory
  }
  // Big-endian on disk, like every serial record.
  EXPECT_EQ(content("s.bin").substr(0, 4), std::string("\xA1\xB2\xC3\xD4", 4));

  file_serial_data_c in(0);
  ASSERT_TRUE(in.set_file_obj("C:/s.bin", "r"));
  EXPECT_EQ(in.extract_uint(), 0xA1B2C3D4u);
  EXPECT_EQ(in.extract_int64(), -5);
  const char* text = in.extract_string();
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "hello");
  size_t n = 0;
  const void* item = in.extract_sized(&n);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::memcmp(item, "\x01\x02\x03", 3), 0);
  EXPECT_FALSE(in.is_bad());
  // Past the end: bad, and it stays bad until a rewind.
  EXPECT_EQ(in.extract_uint(), 0u);
  EXPECT_TRUE(in.is_bad());
  in.rewind();
  EXPECT_FALSE(in.is_bad());
  EXPECT_EQ(in.extract_uint(), 0xA1B2C3D4u);
  // Setting the position moves the file with it.
  in.seek(4);
  EXPECT_EQ(in.get_position(), 4u);
  EXPECT_EQ(in.extract_int64(), -5);
  EXPECT_FALSE(in.is_bad());
}

TEST_F(fs_serial_data_test, without_a_file_everything_fails) {
  file_serial_data_c s(0);
  EXPECT_TRUE(s.is_bad());
  s.append_uint(1);
  EXPECT_EQ(s.get_position(), 0u);
  char c;
  EXPECT_FALSE(s.extract(&c, 1));
  size_t n = 9;
  EXPECT_EQ(s.extract_sized(&n), nullptr);
}

TEST_F(fs_serial_data_test, closed_file_is_refused_with_the_internal_error) {
  put("c.bin", "x");
  FILE_c file;
  ASSERT_TRUE(file.open("C:/c.bin", "r"));
  file.close();
  file_serial_data_c s(0);
  trace_capture_c trace;
  EXPECT_FALSE(s.set_file_obj(&file));
  EXPECT_TRUE(trace.holds("Internal error, File C:/c.bin passed to contructor should be open"));
  EXPECT_TRUE(s.is_bad());
}

TEST_F(fs_serial_data_test, missing_file_is_refused_with_the_open_error) {
  file_serial_data_c s(0);
  trace_capture_c trace;
  EXPECT_FALSE(s.set_file_obj("C:/none/x.bin", "r"));
  EXPECT_TRUE(trace.holds("Unable to open file C:/none/x.bin with mode r, err="));
  EXPECT_TRUE(s.is_bad());
}

TEST_F(fs_serial_data_test, a_caller_file_stays_open_and_owned_by_the_caller) {
  FILE_c file;
  ASSERT_TRUE(file.open("C:/own.bin", "w+"));
  {
    file_serial_data_c s(0);
    ASSERT_TRUE(s.set_file_obj(&file));
    s.append_uint(42);
  }
  EXPECT_TRUE(file.is_open());
  ASSERT_TRUE(file.seek(0));
  unsigned char raw[4];
  EXPECT_EQ(file.read(raw, 4), 4);
  EXPECT_EQ(raw[3], 42);
}

TEST_F(fs_serial_data_test, item_ring_reuses_its_slots) {
  {
    file_serial_data_c out(0);
    ASSERT_TRUE(out.set_file_obj("C:/r.bin", "w"));
    for (const char* item : {"first", "secnd", "third"}) out.append_sized(item, 5);
    out.append_sized("", 0);
  }
  file_serial_data_c in(2);
  ASSERT_TRUE(in.set_file_obj("C:/r.bin", "r"));
  size_t n = 0;
  const void* a = in.extract_sized(&n);
  const void* b = in.extract_sized(&n);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(std::memcmp(a, "first", 5), 0);
  const void* c = in.extract_sized(&n);
  // Two slots: the third item lands where the first was.
  EXPECT_EQ(c, a);
  EXPECT_EQ(std::memcmp(a, "third", 5), 0);
  // An empty item gives no address and is no error.
  EXPECT_EQ(in.extract_sized(&n), nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(in.is_bad());
}

TEST_F(fs_serial_data_test, damaged_length_is_refused_without_a_huge_buffer) {
  put("bad.bin", std::string("\x7F\xFF\xFF\xF0" "abc", 7));
  file_serial_data_c in(0);
  ASSERT_TRUE(in.set_file_obj("C:/bad.bin", "r"));
  size_t n = 0;
  EXPECT_EQ(in.extract_sized(&n), nullptr);
  EXPECT_TRUE(in.is_bad());
}

TEST_F(fs_serial_data_test, failed_write_stops_later_appends_until_rewind) {
  put("ro.bin", "");
  file_serial_data_c s(0);
  ASSERT_TRUE(s.set_file_obj("C:/ro.bin", "r"));
  s.append_uint(1);
  EXPECT_TRUE(s.is_bad());
  EXPECT_EQ(s.get_position(), 0u);
  s.append_uint(2);
  EXPECT_EQ(s.get_position(), 0u);
}

}  // namespace
