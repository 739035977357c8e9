#include "utl/file_aio.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "host_root_fixture.h"
#include "utl/file.h"

namespace {

using file_aio_test = host_root_fixture;

std::string random_bytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

TEST(file_aio_sizes, slot_count_and_io_length) {
  struct slot_case {
    int64_t aio_number;
    uint32_t slots;
  };
  for (const auto& c : {slot_case{0, 1}, slot_case{-4, 1}, slot_case{3, 3}, slot_case{5, 5}, slot_case{9, 5}})
    EXPECT_EQ(post_write_c::clamp_slot_count(c.aio_number), c.slots) << c.aio_number;
  EXPECT_EQ(post_write_c().slot_count(), 3u);  // "AIONumber" absent

  struct io_case {
    int64_t chunk, io_read;
    uint32_t block, io_length;
  };
  const io_case cases[] = {
      {100000, 65536, 4096, 102400}, {65536, 65536, 512, 65536}, {1000, 70000, 512, 70144},
      {0, 0, 4096, 4096},           {65536, 0, 0, 65536},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cache_base_c::compute_io_length(c.chunk, c.io_read, c.block), c.io_length) << c.chunk;
}

TEST_F(file_aio_test, sequential_async_reads_keep_two_requests_in_flight) {
  const std::string data = random_bytes(4 * 65536 + 123);
  put("big.bin", data);
  FILE_c f;
  ASSERT_TRUE(f.open("C:/big.bin", "r", nullptr, open_async | open_pre_read));
  EXPECT_EQ(f.open_flags() & open_pre_read, 0u);  // cleared by open_async
  std::string got;
  char b[4096];
  bool first = true;
  for (;;) {
    const int64_t n = f.read(b, sizeof b);
    ASSERT_GE(n, 0);
    if (first) {
      EXPECT_NE(f.pre_reader().tail_request(), nullptr);
      EXPECT_NE(f.pre_reader().ahead_request(), nullptr);
      first = false;
    }
    if (n == 0) break;
    got.append(b, size_t(n));
    if (got.size() == data.size()) {
      // A read ending exactly at the end was short; the next returns 0.
      EXPECT_EQ(n, 123);
    }
  }
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(file_aio_test, far_reads_and_unaligned_reads_return_the_right_bytes) {
  const std::string data = random_bytes(5 * 65536);
  put("far.bin", data);
  for (uint32_t flags : {uint32_t(open_async), uint32_t(open_pre_read)}) {
    SCOPED_TRACE(flags);
    FILE_c f;
    ASSERT_TRUE(f.open("C:/far.bin", "r", nullptr, flags));
    struct read_case {
      int64_t offset;
      uint32_t length;
    };
    const read_case reads[] = {
        {0, 4096},       {3 * 65536 + 7, 1000}, {10, 20},     {100, 70000},  {65536 * 4 + 511, 2},
        {5 * 65536 - 5, 100}, {4096, 4096},     {8192, 65536}, {1, 1},
    };
    std::string b(80000, '\0');
    for (const auto& r : reads) {
      SCOPED_TRACE(r.offset);
      ASSERT_TRUE(f.seek(r.offset));
      const int64_t n = f.read(b.data(), r.length);
      const int64_t want = std::min<int64_t>(r.length, int64_t(data.size()) - r.offset);
      ASSERT_EQ(n, want);
      EXPECT_TRUE(b.compare(0, size_t(n), data, size_t(r.offset), size_t(n)) == 0);
      EXPECT_EQ(f.tell(), r.offset + n);
    }
  }
}

TEST_F(file_aio_test, small_write_keeps_the_rest_of_its_block) {
  const std::string data = random_bytes(2000);
  for (bool asynchronous : {true, false}) {
    SCOPED_TRACE(asynchronous);
    put("w.bin", data);
    FILE_c f;
    ASSERT_TRUE(f.open("C:/w.bin", "r+", nullptr, open_async));
    f.post_writer().set_asynchronous(asynchronous);
    ASSERT_TRUE(f.seek(100));
    ASSERT_EQ(f.write("ABCDEFGHIJ", 10), 10);
    ASSERT_TRUE(f.flush());
    std::string want = data;
    want.replace(100, 10, "ABCDEFGHIJ");
    EXPECT_TRUE(content("w.bin") == want);
    EXPECT_TRUE(f.close());
  }
}

TEST_F(file_aio_test, overlapping_gathered_writes_later_bytes_win) {
  FILE_c f;
  ASSERT_TRUE(f.open("C:/o.bin", "w+", nullptr, open_async));
  post_write_c& w = f.post_writer();
  const std::string a(100, 'a'), b(100, 'b');
  ASSERT_EQ(w.write(a.data(), 0, 100), 100);
  ASSERT_EQ(w.write(b.data(), 50, 100), 100);
  EXPECT_EQ(w.valid(), 150u);
  ASSERT_EQ(w.write("c", 10, 1), 1);
  EXPECT_EQ(w.valid(), 150u);
  ASSERT_TRUE(w.flush_and_wait());
  std::string want = std::string(50, 'a') + std::string(100, 'b');
  want[10] = 'c';
  EXPECT_EQ(content("o.bin"), want);
  // A write past the gathered end (a gap) writes the gathered bytes out first.
  const std::string x(10, 'x');
  ASSERT_EQ(w.write(x.data(), 512, 10), 10);
  EXPECT_EQ(w.valid(), 10u);
  EXPECT_EQ(w.buffer_offset(), 512);
  ASSERT_EQ(w.write("y", 700, 1), 1);
  EXPECT_TRUE(f.close());
  const std::string after = content("o.bin");
  ASSERT_EQ(after.size(), 701u);
  EXPECT_EQ(after.substr(512, 10), x);
  EXPECT_EQ(after[700], 'y');
}

TEST_F(file_aio_test, write_slots_wrap_and_wait_all_resets_them) {
  FILE_c f;
  ASSERT_TRUE(f.open("C:/s.bin", "w+", nullptr, open_async));
  post_write_c& w = f.post_writer();
  const uint32_t io = w.io_length();
  const std::string data = random_bytes(size_t(io) * 7);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(f.write(data.data() + size_t(io) * i, io), int64_t(io));
  EXPECT_TRUE(w.wrapped());
  EXPECT_EQ(w.next_slot(), 7u % w.slot_count());
  EXPECT_TRUE(w._wait_all());
  EXPECT_FALSE(w.wrapped());
  EXPECT_EQ(w.next_slot(), 0u);
  EXPECT_TRUE(content("s.bin") == data);
  ASSERT_EQ(f.write(data.data(), io), int64_t(io));  // reuses slot 0
  EXPECT_EQ(w.next_slot(), 1u);
  EXPECT_TRUE(f.close());
  EXPECT_TRUE(content("s.bin") == data + data.substr(0, io));
}

TEST_F(file_aio_test, buffer_window_bookkeeping) {
  const std::string data = random_bytes(3000);
  put("c.bin", data);
  FILE_c f;
  ASSERT_TRUE(f.open("C:/c.bin", "r", nullptr, open_pre_read));
  pre_read_c& r = f.pre_reader();
  char b[16];
  ASSERT_EQ(r.read_ahead(b, 1000, 10), 10);
  EXPECT_EQ(r.buffer_offset(), 1010);
  EXPECT_EQ(r.valid(), 3000u - 1010u);
  EXPECT_TRUE(r.is_buffered(1000));  // data before the cursor is still held
  EXPECT_FALSE(r.is_buffered(999));
  EXPECT_TRUE(r.is_buffered(2999));
  EXPECT_FALSE(r.is_buffered(3000));
  // Copy out moves the cursor either way inside the window, never out of it.
  EXPECT_EQ(r.copy_out(b, 4, 1500), 4u);
  EXPECT_EQ(std::string(b, 4), data.substr(1500, 4));
  EXPECT_EQ(r.copy_out(b, 4, 1001), 4u);
  EXPECT_EQ(std::string(b, 4), data.substr(1001, 4));
  EXPECT_EQ(r.copy_out(b, 4, 500), 0u);
  EXPECT_EQ(r.copy_out(b, 4, 2998), 2u);
  EXPECT_EQ(r.copy_out(nullptr, 4, 0), 0u);
  EXPECT_EQ(r.read_ahead(b, -1, 4), -1);
}

}  // namespace
