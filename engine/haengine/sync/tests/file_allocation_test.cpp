/*
 * Exercises the paged in-memory file in its read-once mode, then the walk over a disk file's
 * allocated ranges. The first part writes, seeks back and reads, watching how many pages stay held
 * or free for reuse. The second part builds sparse files with plain system calls, opens them
 * through FILE_c and calls next_dirty_entry until it answers false.
 */
#include "sync/file_allocation.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "host_root_fixture.h"

namespace {

class memory_file_test : public ::testing::Test {};

TEST_F(memory_file_test, ReadOnceKeepsTwoFreePages) {
  // Two free pages are kept after either size; the sizes differ in the pages still held once
  // everything is read, none after 393216 bytes and one after 300000.
  struct {
    size_t bytes;
    size_t free_after, held_after;
  } cases[] = {{393216, 2, 0}, {300000, 2, 1}};
  for (const auto& c : cases) {
    memory_file_c m;
    ASSERT_TRUE(m.open("", "Read-Once"));
    std::string data(c.bytes, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 31);
    EXPECT_EQ(m.write(data.data(), data.size()), int64_t(data.size()));
    EXPECT_EQ(m.size(), int64_t(c.bytes));
    ASSERT_TRUE(m.seek(0));
    std::string back(c.bytes + 100, '\0');
    // Past the end only the bytes up to the size come back.
    EXPECT_EQ(m.read(back.data(), back.size()), int64_t(c.bytes));
    EXPECT_EQ(back.substr(0, c.bytes), data);
    EXPECT_EQ(m.free_pages(), c.free_after) << c.bytes;
    EXPECT_EQ(m.held_pages(), c.held_after) << c.bytes;
  }
}

TEST_F(memory_file_test, ReusedPagesAreZeroedAndClosedFilesDoNothing) {
  memory_file_c m;
  char buf[16];
  // Before open each call answers with nothing done: 0 bytes, false or position 0.
  EXPECT_EQ(m.write("x", 1), 0);
  EXPECT_EQ(m.read(buf, 1), 0);
  EXPECT_FALSE(m.seek(0));
  EXPECT_EQ(m.tell(), 0);
  ASSERT_TRUE(m.open("", "read-once"));
  // Pages full of ones, read once, become the free pages; any of their bytes showing up later
  // would be seen as a 1.
  std::string ones(3 * memory_file_c::page_size, '\1');
  m.write(ones.data(), ones.size());
  m.seek(0);
  std::string sink(ones.size(), '\0');
  m.read(sink.data(), sink.size());
  ASSERT_EQ(m.free_pages(), 2u);
  // A seek beyond the end takes the kept pages: their old bytes are gone.
  ASSERT_TRUE(m.seek(int64_t(5 * memory_file_c::page_size)));
  m.write("end", 3);
  ASSERT_TRUE(m.seek(int64_t(3 * memory_file_c::page_size)));
  // Filled with ones beforehand, so a read that leaves the buffer alone fails as surely as one
  // that returns old bytes. The page read, the fourth, was never written: the data covered three
  // pages and "end" lies at the start of the sixth.
  std::string gap(memory_file_c::page_size, '\1');
  EXPECT_EQ(m.read(gap.data(), gap.size()), int64_t(gap.size()));
  EXPECT_EQ(gap, std::string(memory_file_c::page_size, '\0'));
  // Direct access to the current page, cut at its end.
  ASSERT_TRUE(m.seek(int64_t(memory_file_c::page_size - 10)));
  // The position is 10 bytes before the page's end, so the 100 asked for come back as 10. Asking
  // for 0 gives no pointer at all.
  uint64_t want = 100;
  ASSERT_NE(m.current_page(&want), nullptr);
  EXPECT_EQ(want, 10u);
  uint64_t none = 0;
  EXPECT_EQ(m.current_page(&none), nullptr);
  EXPECT_TRUE(m.truncate(10));
  EXPECT_EQ(m.size(), 10);
  EXPECT_TRUE(m.close());
  EXPECT_EQ(m.size(), 0);
  EXPECT_FALSE(m.is_open());
}

class file_allocation_test : public host_root_fixture {};

TEST_F(file_allocation_test, DataRangesAreHandedOutAndHolesAreNot) {
  const std::string path = _root + "/sparse";
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
  std::string block(65536, 'd');
  // 64 KiB at 1 MiB and again at 6 MiB of an 8 MiB file. The fsync that follows matters: a file
  // system may put off allocating blocks until data is flushed, and the ranges might not be there
  // yet.
  ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 1 << 20), ssize_t(block.size()));
  ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 6 << 20), ssize_t(block.size()));
  ::fsync(fd);
  ::close(fd);
  FILE_c f;
  ASSERT_TRUE(f.open(path.c_str(), "r"));
  // The walker is given a pointer to the open file, so the file stays open until the last range
  // has been taken.
  file_allocation_c a(&f);
  int64_t offset = 0, length = 0, total = 0;
  int count = 0;
  while (a.next_dirty_entry(&offset, &length)) {
    ++count;
    total += length;
    EXPECT_GT(length, 0);
  }
  EXPECT_GE(count, 1);
  // Only the written blocks occupy space (rounded to the file system's blocks).
  EXPECT_GE(total, 2 * 65536);
  // The two blocks make 131072 bytes; handing out the holes as well would give 8 MiB, far above
  // this limit.
  EXPECT_LT(total, 1 << 20);
  f.close();

  // A file that is one hole has no extents; a closed file none either.
  const std::string hole = _root + "/hole";
  const int h = ::open(hole.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_EQ(::ftruncate(h, 1 << 20), 0);
  ::close(h);
  FILE_c g;
  ASSERT_TRUE(g.open(hole.c_str(), "r"));
  file_allocation_c b(&g);
  EXPECT_FALSE(b.next_dirty_entry(&offset, &length));
  g.close();
  FILE_c closed;
  file_allocation_c c(&closed);
  EXPECT_FALSE(c.next_dirty_entry(&offset, &length));
}

TEST_F(file_allocation_test, ExtentsBeyondOneRequestAreAllHandedOut) {
  // 150 data blocks between holes: more extents than one 4096-byte request holds.
  const std::string path = _root + "/many";
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  const int blocks = 150;
  std::string block(4096, 'd');
  // Each 4096-byte block starts 65536 bytes after the one before, so a hole of 61440 bytes keeps
  // neighbours from joining into one extent.
  for (int i = 0; i < blocks; ++i)
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), off_t(i) * 65536), ssize_t(block.size()));
  ::fsync(fd);
  ::close(fd);
  FILE_c f;
  ASSERT_TRUE(f.open(path.c_str(), "r"));
  file_allocation_c a(&f);
  int64_t offset = 0, length = 0, total = 0;
  int count = 0;
  while (a.next_dirty_entry(&offset, &length)) {
    ++count;
    total += length;
  }
  f.close();
  // Exact numbers, 150 extents and 614400 bytes, so an extent lost or repeated between requests
  // shows. They need a file system that allocates in blocks of no more than 4096 bytes.
  EXPECT_EQ(count, blocks);
  EXPECT_EQ(total, int64_t(blocks) * 4096);
}

}  // namespace
