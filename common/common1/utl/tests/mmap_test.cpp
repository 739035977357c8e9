/*
 * Checks mmap_c, which maps part of a file for reading or writing and returns pointers into that
 * view. The fixture keeps the files in a host directory, and the mapping opens them under "C:/"
 * names. A file must be opened before it is mapped; the object then holds one view for one kind of
 * access until another open or close_file() drops it. Writes are checked by reading the file back
 * after it is closed.
 */
#include "utl/mmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_root_fixture.h"
#include "utl/file.h"

namespace {

class mmap_test : public host_root_fixture {
 protected:
  // A file whose byte at i is pattern(i).
  static char pattern(size_t i) { return char((i * 7 + i / 251) & 0xFF); }
  // Without the i / 251 term the pattern would repeat every 256 bytes, and a pointer off by 65536
  // would still match. With it, bytes that far apart differ by 5 or 6, modulo 256.
  void put_pattern(const std::string& rel, size_t size) {
    std::string s(size, 0);
    for (size_t i = 0; i < size; ++i) s[i] = pattern(i);
    put(rel, s);
  }
};

TEST_F(mmap_test, views_start_at_the_granularity_and_are_reused_when_they_hold_the_request) {
  put_pattern("big.bin", 1 << 20);
  mmap_c m;
  ASSERT_EQ(mmap_c::allocation_granularity(), 65536u);
  ASSERT_TRUE(m.open_for_read("C:/big.bin"));
  EXPECT_EQ(m.size(), 1 << 20);
  // A length of 0 asks for everything up to the end of the file. The view starts at 70000 rounded
  // down to a multiple of 65536, so the pointer lies 70000 - 65536 = 4464 bytes into it.
  auto* p = static_cast<const char*>(m.map_for_read(70000, 0));
  ASSERT_NE(p, nullptr);
  auto* base = static_cast<const char*>(m.view());
  EXPECT_EQ(p, base + 4464);
  EXPECT_EQ(m.view_offset(), 65536);
  EXPECT_EQ(m.view_length(), uint64_t((1 << 20) - 65536));
  EXPECT_EQ(p[0], pattern(70000));
  EXPECT_EQ(p[(1 << 20) - 70000 - 1], pattern((1 << 20) - 1));

  // The range 200000 to 200999 lies inside the current view, so the base address must not change.
  auto* q = static_cast<const char*>(m.map_for_read(200000, 1000));
  EXPECT_EQ(m.view(), base);
  EXPECT_EQ(q, base + (200000 - 65536));
  EXPECT_EQ(q[999], pattern(200999));

  // Before the view: a new one from 0, only as long as asked for (rounded).
  auto* r = static_cast<const char*>(m.map_for_read(10, 100));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(m.view_offset(), 0);
  // The start is rounded down from 10 to 0, so the view covers the 10 bytes before the request
  // plus its 100.
  EXPECT_EQ(m.view_length(), 110u);
  EXPECT_EQ(r[0], pattern(10));

  // Lengths past the end are clipped; offsets past the end give nothing.
  auto* tail = static_cast<const char*>(m.map_for_read((1 << 20) - 5, 1000));
  ASSERT_NE(tail, nullptr);
  // The offset, 5 bytes before the end, rounds down to the last multiple of 65536 below the file
  // size. Only 5 of the 1000 bytes exist, so tail[4] is the last one.
  EXPECT_EQ(m.view_offset(), (1 << 20) - 65536);
  EXPECT_EQ(tail[4], pattern((1 << 20) - 1));
  EXPECT_EQ(m.map_for_read((1 << 20) + 1, 1), nullptr);
  EXPECT_EQ(m.map_for_read(-1, 1), nullptr);
}

TEST_F(mmap_test, a_mapping_serves_only_its_own_kind) {
  put_pattern("f.bin", 5000);
  mmap_c m;
  ASSERT_TRUE(m.open_for_read("C:/f.bin"));
  EXPECT_TRUE(m.is_read_only());
  EXPECT_EQ(m.map_for_write(0, 0), nullptr);
  EXPECT_NE(m.map_for_read(0, 0), nullptr);
  // Reopening needs no close_file() first. A size of 0 takes the file at its present length.
  ASSERT_TRUE(m.open_for_write("C:/f.bin", 0));
  EXPECT_FALSE(m.is_read_only());
  EXPECT_EQ(m.map_for_read(0, 0), nullptr);
  EXPECT_NE(m.map_for_write(0, 0), nullptr);
  m.close_file();
  EXPECT_FALSE(m.is_open());
  EXPECT_EQ(m.map_for_read(0, 0), nullptr);
  EXPECT_STREQ(m.name(), "");
}

TEST_F(mmap_test, open_for_write_creates_a_missing_file_only_with_a_size) {
  // This case puts no file beforehand, so it makes the root directory itself.
  plat::make_dirs(host(""));
  mmap_c m;
  EXPECT_FALSE(m.open_for_write("C:/new.bin", 0));
  // The refused open must not leave an empty file behind.
  EXPECT_FALSE(exists(host("new.bin")));

  ASSERT_TRUE(m.open_for_write("C:/new.bin", 4096));
  EXPECT_STREQ(m.name(), "C:/new.bin");
  auto* p = static_cast<char*>(m.map_for_write(0, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(m.view_length(), 4096u);
  // 4090 + 6 = 4096, so the text fills the last bytes of the new file; the first byte is checked
  // below to be zero.
  memcpy(p + 4090, "hello!", 6);
  m.close_file();
  const std::string c = content("new.bin");
  ASSERT_EQ(c.size(), 4096u);
  EXPECT_EQ(c.substr(4090), "hello!");
  EXPECT_EQ(c[0], 0);
}

TEST_F(mmap_test, write_mapping_larger_than_the_file_grows_it) {
  put("small.bin", "abc");
  mmap_c m;
  ASSERT_TRUE(m.open_for_write("C:/small.bin", 100000));
  // 99990 + 10 = 100000, so the request ends exactly at the new size, far past the 3 bytes the
  // file had.
  auto* p = static_cast<char*>(m.map_for_write(99990, 10));
  ASSERT_NE(p, nullptr);
  memcpy(p, "0123456789", 10);
  m.close_file();
  const std::string c = content("small.bin");
  ASSERT_EQ(c.size(), 100000u);
  EXPECT_EQ(c.substr(0, 3), "abc");
  EXPECT_EQ(c.substr(99990), "0123456789");
}

TEST_F(mmap_test, failed_opens_leave_the_mapping_closed) {
  put("empty.bin", "");
  // Compared again at the end, so that a failed open that keeps a handle is noticed.
  const int open_before = basic_file_c::num_open_files();
  mmap_c m;
  EXPECT_FALSE(m.open_for_read("C:/missing.bin"));
  // A file of length zero cannot be mapped, so the open itself fails.
  EXPECT_FALSE(m.open_for_read("C:/empty.bin"));
  // The cast selects the overload that takes a name, as a plain nullptr would also fit the file
  // object one.
  EXPECT_FALSE(m.open_for_read(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(m.is_open());
  EXPECT_EQ(m.open_and_map_whole_file_for_read("C:/missing.bin"), nullptr);
  EXPECT_EQ(m.open_and_map_whole_file_for_write("C:/missing.bin"), nullptr);
  FILE_c closed;
  EXPECT_FALSE(m.open_for_read(&closed));
  EXPECT_FALSE(m.open_for_write(&closed, 10));
  EXPECT_EQ(basic_file_c::num_open_files(), open_before);
}

TEST_F(mmap_test, open_file_objects_are_mapped_through_a_duplicate_handle) {
  put_pattern("obj.bin", 70000);
  const int open_before = basic_file_c::num_open_files();
  {
    FILE_c f;
    ASSERT_TRUE(f.open("C:/obj.bin", "r+"));
    mmap_c m;
    ASSERT_TRUE(m.open_for_read(&f));
    EXPECT_STREQ(m.name(), "C:/obj.bin");
    auto* p = static_cast<const char*>(m.map_for_read(69999, 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, pattern(69999));
    // The mapping outlives the file object's own handle.
    f.close();
    // The current view starts at 65536, so offset 0 needs a new mapping. This shows that the
    // duplicate handle still works, not just that the old pages remain.
    EXPECT_EQ(static_cast<const char*>(m.map_for_read(0, 0))[1], pattern(1));

    ASSERT_TRUE(f.open("C:/obj.bin", "r+"));
    ASSERT_TRUE(m.open_for_write(&f, 0));
    EXPECT_EQ(m.size(), 70000);
    auto* w = static_cast<char*>(m.map_for_write(65536, 4));
    ASSERT_NE(w, nullptr);
    memcpy(w, "ABCD", 4);
    m.close_file();
    f.close();
  }
  EXPECT_EQ(content("obj.bin").substr(65536, 4), "ABCD");
  // Both objects are gone by now, so an equal count means that the duplicate handles were closed
  // too.
  EXPECT_EQ(basic_file_c::num_open_files(), open_before);
}

TEST_F(mmap_test, whole_file_forms_and_reopening_another_file) {
  put("a.txt", "first file");
  put("b.txt", "second file");
  mmap_c m;
  auto* a = static_cast<const char*>(m.open_and_map_whole_file_for_read("C:/a.txt"));
  ASSERT_NE(a, nullptr);
  // Mapped bytes have no terminator, so the length must come from size().
  EXPECT_EQ(std::string(a, size_t(m.size())), "first file");
  // Opening another file for write drops the view of the first.
  ASSERT_TRUE(m.open_for_write("C:/b.txt", 0));
  auto* b = static_cast<char*>(m.map_for_write(0, 0));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(b, size_t(m.size())), "second file");
  b[0] = 'S';
  // Opening a.txt again ends the mapping of b.txt without a close_file(), and the 'S' written
  // there still reaches the file.
  auto* w = static_cast<char*>(m.open_and_map_whole_file_for_write("C:/a.txt"));
  ASSERT_NE(w, nullptr);
  w[0] = 'F';
  m.close_file();
  EXPECT_EQ(content("a.txt"), "First file");
  EXPECT_EQ(content("b.txt"), "Second file");
}

}  // namespace
