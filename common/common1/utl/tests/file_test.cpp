#include "utl/file.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "host_root_fixture.h"

namespace {

using file_object_test = host_root_fixture;

TEST_F(file_object_test, closed_file_reports_not_open) {
  FILE_c f;
  char b[4];
  EXPECT_EQ(f.read(b, 4), -1);
  EXPECT_EQ(f.last_error(), 0xE0001u);
  f.set_last_error(0);
  EXPECT_EQ(f.write(b, 4), -1);
  EXPECT_EQ(f.last_error(), 0xE0001u);
  EXPECT_EQ(f.tell(), -1);
  EXPECT_FALSE(f.seek(0));
  EXPECT_FALSE(f.close());
  EXPECT_TRUE(f.is_consistent());
  EXPECT_FALSE(f.mark_consistent(false));
  EXPECT_TRUE(f.mknod());
}

TEST_F(file_object_test, failed_open_leaves_the_run_time_error_number) {
  FILE_c f;
  errno = 0;
  EXPECT_FALSE(f.open("C:/missing.xml", "r", nullptr, 18));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(f.is_open());
  EXPECT_STREQ(f.name(), "C:/missing.xml");
}

// A plain file's cluster is its file system's block, looked up when asked.
TEST_F(file_object_test, a_plain_file_reports_its_file_systems_block_as_its_cluster) {
  put("c.bin", "data");
  struct statvfs st{};
  ASSERT_EQ(::statvfs((_root + "/drives/C/c.bin").c_str(), &st), 0);
  FILE_c f;
  ASSERT_TRUE(f.open("C:/c.bin", "r"));
  EXPECT_EQ(f.cluster_size(), uint32_t(st.f_bsize));
  EXPECT_EQ(f.cluster_size(), uint32_t(st.f_bsize));
  ASSERT_TRUE(f.close());
  // Opened again, it asks again.
  ASSERT_TRUE(f.open("C:/c.bin", "r"));
  EXPECT_EQ(f.cluster_size(), uint32_t(st.f_bsize));
}

TEST_F(file_object_test, text_reader_reads_byte_by_byte_and_steps_back) {
  put("t.xml", "<a>b</a>");
  for (uint32_t flags : {0u, 18u, uint32_t(open_async)}) {
    SCOPED_TRACE(flags);
    FILE_c f;
    ASSERT_TRUE(f.open("C:/t.xml", "r", nullptr, flags));
    std::string text;
    char c;
    while (f.read(&c, 1) == 1) text += c;
    EXPECT_EQ(text, "<a>b</a>");
    EXPECT_EQ(f.read(&c, 1), 0);
    EXPECT_EQ(f.tell(), 8);
    ASSERT_TRUE(f.seek(f.tell() - 2));
    ASSERT_EQ(f.read(&c, 1), 1);
    EXPECT_EQ(c, 'a');
    EXPECT_TRUE(f.seek(0));
    ASSERT_EQ(f.read(&c, 1), 1);
    EXPECT_EQ(c, '<');
    EXPECT_TRUE(f.close());
  }
}

// A read that goes on from the last one leaves the stream where it is; one
// that follows a write, or a read at the end, still positions it.
TEST_F(file_object_test, reading_on_sees_appended_bytes_and_its_own_writes) {
  for (uint32_t flags : {0u, 18u}) {
    SCOPED_TRACE(flags);
    put("g.txt", "0123");
    FILE_c f;
    ASSERT_TRUE(f.open("C:/g.txt", "r+", nullptr, flags));
    char c[4];
    ASSERT_EQ(f.read(c, 1), 1);
    EXPECT_EQ(c[0], '0');
    EXPECT_EQ(f.write("X", 1), 1);
    ASSERT_EQ(f.read(c, 1), 1);
    EXPECT_EQ(c[0], '2');
    ASSERT_EQ(f.read(c, 2), 1);
    EXPECT_EQ(c[0], '3');
    EXPECT_EQ(f.read(c, 1), 0);
    const int fd = ::open(host("g.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "45", 2), 2);
    ::close(fd);
    ASSERT_EQ(f.read(c, 2), 2);
    EXPECT_EQ(std::string(c, 2), "45");
    EXPECT_TRUE(f.close());
    EXPECT_EQ(content("g.txt"), "0X2345");
  }
}

// A read beyond what the stream holds still positions the handle, which a
// data-range look-up on it may have moved.
TEST_F(file_object_test, reading_on_past_the_buffer_reads_at_its_own_position) {
  std::string text(20000, 0);
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 23);
  put("big.txt", text);
  FILE_c f;
  ASSERT_TRUE(f.open("C:/big.txt", "r"));
  char c;
  ASSERT_EQ(f.read(&c, 1), 1);
  ASSERT_EQ(::lseek(f.get_file_handle(), 0, SEEK_END), off_t(text.size()));
  std::string rest(text.size() - 1, 0);
  ASSERT_EQ(f.read(rest.data(), rest.size()), int64_t(rest.size()));
  EXPECT_EQ(rest, text.substr(1));
  EXPECT_TRUE(f.close());
}

TEST_F(file_object_test, writer_creates_empties_and_positions) {
  put("w.txt", "old contents");
  const int before = basic_file_c::num_open_files();
  {
    FILE_c f;
    ASSERT_TRUE(f.open("C:/w.txt", "w"));
    EXPECT_EQ(f.write("hello", 5), 5);
    EXPECT_EQ(f.tell(), 5);
    EXPECT_TRUE(f.seek(1));
    EXPECT_EQ(f.write("E", 1), 1);
    EXPECT_TRUE(f.flush());
    EXPECT_EQ(f.size(), 5);
    EXPECT_TRUE(f.close());
    // The object opens again.
    ASSERT_TRUE(f.open("C:/w.txt", "a"));
    EXPECT_EQ(f.write("!", 1), 1);
  } // the destructor closes
  EXPECT_EQ(basic_file_c::num_open_files(), before);
  EXPECT_EQ(content("w.txt"), "hEllo!");
  EXPECT_TRUE(file_manipulation_n::create_empty_file("C:/w.txt"));
  EXPECT_EQ(content("w.txt"), "");
  EXPECT_FALSE(file_manipulation_n::create_empty_file("C:/no/such/dir/x"));
}

TEST_F(file_object_test, truncate_by_name_and_raw_volume_paths) {
  put("t", "0123456789");
  FILE_c f;
  ASSERT_TRUE(f.open("C:/t", "r"));
  f.close();
  EXPECT_TRUE(f.truncate(4));
  EXPECT_EQ(content("t"), "0123");
  EXPECT_TRUE(FILE_c::truncate("C:/$$zk-volume", 0, nullptr));
  EXPECT_FALSE(FILE_c::truncate("C:/missing", 0, nullptr));
  FILE_c never;
  EXPECT_FALSE(never.truncate(0));
  // Raw volumes are not served on this host: the open fails cleanly.
  FILE_c vol;
  EXPECT_FALSE(vol.open("C:/$$zk-volume", "r"));
  EXPECT_FALSE(vol.is_open());
  EXPECT_FALSE(exists(host("$$zk-volume")));
}

TEST_F(file_object_test, async_size_lags_until_flush_and_tell_does_not) {
  FILE_c f;
  ASSERT_TRUE(f.open("C:/a.bin", "w+", nullptr, open_async));
  EXPECT_TRUE(f.post_writer().asynchronous());
  EXPECT_EQ(f.write("0123456789", 10), 10);
  EXPECT_EQ(f.tell(), 10);
  EXPECT_EQ(f.size(), 0);
  EXPECT_TRUE(f.flush());
  EXPECT_EQ(f.size(), 10);
  // A read first writes out what is gathered.
  EXPECT_EQ(f.write("ab", 2), 2);
  ASSERT_TRUE(f.seek(8));
  char b[8] = {};
  EXPECT_EQ(f.read(b, 8), 4);
  EXPECT_EQ(std::string(b, 4), "89ab");
  EXPECT_TRUE(f.close());
  EXPECT_EQ(content("a.bin"), "0123456789ab");
}

TEST_F(file_object_test, pending_writes_that_fail_fail_the_read) {
  put("p.bin", "");
  FILE_c f;
  ASSERT_TRUE(f.open("C:/p.bin", "r+", nullptr, open_async));
  EXPECT_EQ(f.write("0123456789", 10), 10); // gathered, nothing written yet
  // Swap the descriptor for a read-only one so the write-out fails.
  const int ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  ASSERT_EQ(::dup2(ro, f.get_file_handle()), f.get_file_handle());
  ::close(ro);
  char b[4];
  EXPECT_EQ(f.read(b, 4), -1);
  EXPECT_EQ(f.last_error(), 0xE0003u);
  EXPECT_FALSE(f.flush());
  EXPECT_FALSE(f.truncate(0));
  EXPECT_FALSE(f.close());
  EXPECT_FALSE(f.is_open());
}

} // namespace
