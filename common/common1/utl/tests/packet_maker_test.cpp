#include "utl/packet_maker.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/fault_fs.h"
#include "utl/file.h"

namespace {

class packet_maker_test : public host_root_fixture {
 protected:
  // Every packet of the file; the last one is flagged last.
  std::vector<std::string> packets(base_packets_maker_c& pm) {
    std::vector<std::string> out;
    std::vector<char> buf(pm.get_buffer_length());
    bool last = false;
    for (int guard = 0; !last && guard < 100; ++guard) {
      uint64_t n = buf.size(), consumed = 0;
      uint32_t count = 0;
      if (!pm.get_next_packet(buf.data(), &n, &last, &count, &consumed)) break;
      EXPECT_EQ(count, 1u);
      EXPECT_EQ(consumed, n);
      out.emplace_back(buf.data(), n);
    }
    EXPECT_TRUE(last);
    return out;
  }
};

TEST_F(packet_maker_test, whole_packets_end_with_an_empty_last_packet) {
  struct case_s {
    size_t file_size;
    std::vector<size_t> sizes;
  } cases[] = {{0, {0}}, {48, {16, 16, 16, 0}}, {40, {16, 16, 8}}, {16, {16, 0}}};
  for (const auto& c : cases) {
    std::string data;
    for (size_t i = 0; i < c.file_size; ++i) data += char('a' + i % 26);
    put("src.bin", data);
    regular_packets_maker_c pm("C:/src.bin", 16, true, 0, false);
    ASSERT_TRUE(pm.is_source_open());
    const auto got = packets(pm);
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& p : got) sizes.push_back(p.size()), joined += p;
    EXPECT_EQ(sizes, c.sizes) << c.file_size;
    EXPECT_EQ(joined, data);
  }
}

TEST_F(packet_maker_test, short_buffer_fails_with_internal_error_and_keeps_length) {
  put("src.bin", "abc");
  regular_packets_maker_c pm("C:/src.bin", 16, true, 0, false);
  char buf[16];
  uint64_t n = 15, consumed = 99;
  bool last = false;
  uint32_t count = 7;
  EXPECT_FALSE(pm.get_next_packet(buf, &n, &last, &count, &consumed));
  EXPECT_EQ(n, 15u);
  EXPECT_EQ(consumed, 99u);
  EXPECT_EQ(count, 0u);
  uint32_t code = 0;
  EXPECT_EQ(pm.get_error(&code), base_packets_maker_c::err_internal);
  EXPECT_EQ(code, base_packets_maker_c::no_code);
  utl_stream_c s;
  EXPECT_STREQ(pm.get_error_text(&s), "Internal error");
}

TEST_F(packet_maker_test, skip_packets_seeks_whole_packets) {
  std::string data(4 * 65536 + 10, 'x');
  data[3 * 65536] = 'Y';
  put("big.bin", data);
  regular_packets_maker_c pm("C:/big.bin", 65536, true, 0, false);
  EXPECT_EQ(pm.skip_packets(3), 196608u);
  EXPECT_EQ(pm.get_source_position(), 196608u);
  std::vector<char> buf(65536);
  uint64_t n = buf.size(), consumed;
  bool last = true;
  uint32_t count;
  ASSERT_TRUE(pm.get_next_packet(buf.data(), &n, &last, &count, &consumed));
  EXPECT_EQ(n, 65536u);
  EXPECT_FALSE(last);
  EXPECT_EQ(buf[0], 'Y');
}

TEST_F(packet_maker_test, error_precedence) {
  regular_packets_maker_c pm("C:/missing/none.bin", 16, true, 0, false);
  EXPECT_FALSE(pm.is_source_open());
  EXPECT_EQ(pm.get_error(nullptr), base_packets_maker_c::err_open);
  pm.set_error(base_packets_maker_c::err_read, 5);
  pm.set_error(base_packets_maker_c::err_internal, 1);
  EXPECT_EQ(pm.get_error(nullptr), base_packets_maker_c::err_read);
  pm.set_error(base_packets_maker_c::err_write, 6);
  uint32_t code = 0;
  EXPECT_EQ(pm.get_error(&code), base_packets_maker_c::err_write);
  EXPECT_EQ(code, 6u);
  // Without a source every read fails as internal, touching no file.
  char buf[16];
  uint64_t n = 16, consumed;
  bool last;
  uint32_t count;
  EXPECT_FALSE(pm.get_next_packet(buf, &n, &last, &count, &consumed));
  EXPECT_EQ(n, 0u);
}

TEST_F(packet_maker_test, receiving_presizes_and_finish_write_cuts_the_tail) {
  put("keep", "");
  {
    regular_packets_maker_c pm("C:/dst.bin", 16, false, 1000, false);
    ASSERT_TRUE(pm.is_source_open());
    // Only what was written counts: a file cut short never shows the whole size.
    EXPECT_EQ(pm.get_source_size(), 0u);
    const std::string part(300, 'q');
    EXPECT_TRUE(pm.process_received_packet(part.data(), part.size()));
    EXPECT_TRUE(pm.process_received_packet(part.data(), part.size()));
    EXPECT_FALSE(pm.process_received_packet(nullptr, 0));
    pm.finish_write();
    EXPECT_TRUE(pm.close_source());
  }
  EXPECT_EQ(content("dst.bin"), std::string(600, 'q'));
  {
    regular_packets_maker_c pm("C:/dst2.bin", 16, false, 0, false);
    EXPECT_TRUE(pm.process_received_packet("abc", 3));
    pm.finish_write();
    pm.close_source();
  }
  EXPECT_EQ(content("dst2.bin"), "abc");
  // Pre-sized with its blocks, not as a hole the writes fill page by page;
  // also a file the receiver created itself and hands over open.
  for (const bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "handed over open" : "opened by name");
    const std::string name = handed ? "big_handed.bin" : "big.bin";
    const std::string engine_name = "C:/" + name;
    std::unique_ptr<regular_packets_maker_c> pm;
    if (handed) {
      const int fd = ::open(host(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      pm = std::make_unique<regular_packets_maker_c>(fd, engine_name.c_str(), 16, 1 << 20);
    } else {
      pm = std::make_unique<regular_packets_maker_c>(engine_name.c_str(), 16, false, 1 << 20, false);
    }
    ASSERT_TRUE(pm->is_source_open());
    struct stat st{};
    ASSERT_EQ(::stat(host(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_GE(uint64_t(st.st_blocks) * 512, uint64_t(1) << 20);
    EXPECT_TRUE(pm->process_received_packet("xyz", 3));
    // Killed here, the file shows what it holds.
    pm->get_source_file()->flush();
    ASSERT_EQ(::stat(host(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    pm->finish_write();
    pm->close_source();
    ASSERT_EQ(::stat(host(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    // The blocks allocated beyond the data are given back.
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(64) << 10);
    // A resume opens it by its name.
    ASSERT_TRUE(pm->reopen_source_for_write(engine_name.c_str()));
    EXPECT_TRUE(pm->process_received_packet("abc", 3));
    pm->close_source();
    EXPECT_EQ(content(name), "xyzabc");
  }
}

// A file that was there, handed over open, is written over from its start:
// whatever it held beyond the new data is gone at the end, shorter or longer.
TEST_F(packet_maker_test, a_file_written_over_ends_where_its_new_data_ends) {
  struct case_s {
    const char* old_text;
    const char* new_text;
  };
  const case_s cases[] = {{"a much longer old content", "new"}, {"abc", "a longer new content"}, {"same", "SAME"}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.old_text);
    put("over.bin", c.old_text);
    const int fd = ::open(host("over.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    regular_packets_maker_c pm(fd, "C:/over.bin", 16, int64_t(std::strlen(c.new_text)), true);
    ASSERT_TRUE(pm.is_source_open());
    EXPECT_TRUE(pm.process_received_packet(c.new_text, std::strlen(c.new_text)));
    pm.finish_write();
    EXPECT_TRUE(pm.close_source());
    EXPECT_EQ(content("over.bin"), c.new_text);
  }
}

// The seam's calls a received file costs.
class counting_fs_c : public plat::fault_fs_c {
 public:
  int pwrites = 0, writes = 0, seeks = 0, syncs = 0;
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) override {
    ++pwrites;
    return fault_fs_c::pwrite(fd, buf, n, at);
  }
  ssize_t write(int fd, const void* buf, size_t n) override {
    ++writes;
    return fault_fs_c::write(fd, buf, n);
  }
  off_t lseek(int fd, off_t at, int whence) override {
    ++seeks;
    return fault_fs_c::lseek(fd, at, whence);
  }
  int sync(int fd, bool data_only) override {
    ++syncs;
    return fault_fs_c::sync(fd, data_only);
  }
};

// A file the receiver created and handed over open takes each packet with one
// positioned write: no look at or move of its offset before each, and no sync
// at its end (the receiver makes it durable, or leaves it to its own flush).
TEST_F(packet_maker_test, a_handed_over_file_takes_each_packet_in_one_write) {
  struct case_s {
    const char* what;
    std::vector<std::string> packets;
    int64_t expected;  // the announced size
    bool over_old;
  };
  const case_s cases[] = {
      {"whole packets", {std::string(16, 'a'), std::string(16, 'b'), std::string(16, 'c')}, 48, false},
      {"a short last packet", {std::string(16, 'a'), "tail"}, 20, false},
      {"cut short of its size", {std::string(16, 'a')}, 1 << 20, false},
      {"written over a longer file", {"new"}, 3, true},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    put("handed.bin", c.over_old ? "a much longer old content" : "");
    const int fd = ::open(host("handed.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    counting_fs_c counted;
    std::string want;
    {
      plat::fs_scope_c installed(counted);
      regular_packets_maker_c pm(fd, "C:/handed.bin", 16, c.expected, c.over_old);
      ASSERT_TRUE(pm.is_source_open());
      for (const std::string& p : c.packets) {
        EXPECT_TRUE(pm.process_received_packet(p.data(), p.size()));
        want += p;
      }
      EXPECT_EQ(pm.get_source_position(), want.size());
      pm.finish_write();
      EXPECT_TRUE(pm.close_source());
    }
    EXPECT_EQ(counted.pwrites + counted.writes, int(c.packets.size()));
    EXPECT_EQ(counted.seeks, 0);
    EXPECT_EQ(counted.syncs, 0);
    EXPECT_EQ(content("handed.bin"), want);
  }
}

TEST_F(packet_maker_test, reopen_continues_at_saved_position) {
  regular_packets_maker_c pm("C:/dst.bin", 16, false, 0, false);
  EXPECT_TRUE(pm.process_received_packet("hello ", 6));
  EXPECT_TRUE(pm.close_source());
  EXPECT_FALSE(pm.is_source_open());
  EXPECT_TRUE(pm.reopen_source_for_write("C:/dst.bin"));
  EXPECT_TRUE(pm.process_received_packet("world", 5));
  pm.close_source();
  EXPECT_EQ(content("dst.bin"), "hello world");
}

TEST_F(packet_maker_test, read_only_destination_is_restored_by_close) {
  put("ro.bin", "old");
  ASSERT_EQ(::chmod(host("ro.bin").c_str(), 0444), 0);
  regular_packets_maker_c pm("C:/ro.bin", 16, false, 0, false);
  ASSERT_TRUE(pm.is_source_open());
  EXPECT_TRUE(pm.process_received_packet("new", 3));
  EXPECT_TRUE(pm.close_source());
  struct stat st{};
  ASSERT_EQ(::stat(host("ro.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(content("ro.bin"), "new");
}

TEST_F(packet_maker_test, creators_make_makers) {
  put("a.bin", "12345");
  regular_packets_maker_creator1_c c1("C:/none.bin", true, 0, false);
  c1.set_file_name("C:/a.bin");
  base_packets_maker_c* pm = c1.create_packets_maker(4);
  ASSERT_NE(pm, nullptr);
  EXPECT_EQ(pm->get_source_size(), 5u);
  EXPECT_EQ(packets(*pm), (std::vector<std::string>{"1234", "5"}));
  delete pm;

  FILE_c f;
  ASSERT_TRUE(f.open("C:/a.bin", "r"));
  regular_packets_maker_creator2_c c2(&f, false);
  pm = c2.create_packets_maker(8);
  EXPECT_EQ(packets(*pm), (std::vector<std::string>{"12345"}));
  delete pm;
  EXPECT_TRUE(f.is_open());  // not owned by the maker
}

}  // namespace
