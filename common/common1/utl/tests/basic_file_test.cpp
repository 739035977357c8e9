#include "utl/basic_file.h"

#include <gtest/gtest.h>

#include <string>

#include "full_disk.h"
#include "host_root_fixture.h"
#include "mtk/sync.h"
#include "platform/win_error.h"

namespace {

using basic_file_test = host_root_fixture;

TEST_F(basic_file_test, closed_object_fails_every_operation) {
  basic_file_c f;
  char b[4];
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(f.read(b, 4), -1);
  EXPECT_EQ(f.write(b, 4), -1);
  EXPECT_EQ(f.tell(), -1);
  EXPECT_FALSE(f.seek(0));
  EXPECT_EQ(f.size(), -1);
  EXPECT_FALSE(f.close());
  EXPECT_FALSE(f.truncate(0));  // no name either
  EXPECT_FALSE(f.setvbuf(_IOFBF, 4096));
  EXPECT_EQ(f.get_file_handle(), zk_invalid_handle);
  EXPECT_EQ(f.fprintf("x"), -1);
  EXPECT_TRUE(f.mknod());
  // An asynchronous read on a closed file starts nothing and leaves nothing to wait for.
  aio_request_s r;
  EXPECT_FALSE(f.aio_read(b, 0, 4, &r));
  EXPECT_TRUE(r.is_complete());
  EXPECT_TRUE(f.aio_wait(&r));
}

TEST_F(basic_file_test, stream_and_handle_modes_read_and_write) {
  for (uint32_t flags : {0u, uint32_t(open_raw_handle)}) {
    SCOPED_TRACE(flags);
    const int before = basic_file_c::num_open_files();
    basic_file_c f;
    ASSERT_TRUE(f.open("C:/rw.txt", "w+", nullptr, flags));
    EXPECT_EQ(basic_file_c::num_open_files(), before + 1);
    EXPECT_STREQ(f.name(), "C:/rw.txt");
    EXPECT_EQ(f.write("hello world", 11), 11);
    EXPECT_EQ(f.size(), 11);
    EXPECT_TRUE(f.seek(6));
    EXPECT_EQ(f.tell(), 6);
    char b[16] = {};
    EXPECT_EQ(f.read(b, 16), 5);  // the short count at the end, not -1
    EXPECT_EQ(std::string(b, 5), "world");
    EXPECT_EQ(f.read(b, 16), 0);
    EXPECT_EQ(f.setvbuf(_IOFBF, 4096), flags == 0);
    EXPECT_TRUE(f.truncate(5));
    EXPECT_EQ(f.size(), 5);
    EXPECT_TRUE(f.flush());
    EXPECT_TRUE(f.close());
    EXPECT_EQ(basic_file_c::num_open_files(), before);
    EXPECT_EQ(content("rw.txt"), "hello");
  }
}

TEST_F(basic_file_test, truncate_of_closed_file_by_name) {
  put("t.txt", "0123456789");
  basic_file_c f;
  EXPECT_FALSE(f.open("C:/none/t.txt", "r"));
  EXPECT_EQ(f.last_error(), 2u);
  ASSERT_TRUE(f.open("C:/t.txt", "r"));
  ASSERT_TRUE(f.close());
  EXPECT_TRUE(f.truncate(3));
  EXPECT_EQ(content("t.txt"), "012");
  EXPECT_TRUE(basic_file_c::truncate("C:/t.txt", 5, nullptr));
  EXPECT_EQ(content("t.txt"), std::string("012\0\0", 5));
  EXPECT_FALSE(basic_file_c::truncate("C:/missing", 5, nullptr));
}

TEST_F(basic_file_test, fprintf_writes_only_what_fits) {
  basic_file_c f;
  ASSERT_TRUE(f.open("C:/p.txt", "w"));
  EXPECT_EQ(f.fprintf("%s=%d;", "n", 42), 5);
  const std::string big(2048, 'z');
  EXPECT_EQ(f.fprintf("%s", big.c_str()), -1);
  EXPECT_EQ(f.fprintf("%s", big.substr(1).c_str()), 2047);
  f.close();
  EXPECT_EQ(content("p.txt"), "n=42;" + big.substr(1));
}

TEST_F(basic_file_test, asynchronous_transfers) {
  put("a.bin", "abcdefgh");
  basic_file_c f;
  ASSERT_TRUE(f.open("C:/a.bin", "r+", nullptr, open_async));
  mtk_event_c event;
  char buf[8] = {};
  aio_request_s r;
  r.event = &event;
  ASSERT_TRUE(f.aio_read(buf, 1, 3, &r));
  EXPECT_EQ(r.event, &event);  // the caller's event is kept
  ASSERT_TRUE(f.aio_wait(&r));
  EXPECT_EQ(std::string(buf, 3), "bcd");

  char slot[4];
  aio_request_s w;
  w.buffer = slot;
  w.capacity = sizeof slot;
  EXPECT_FALSE(f.aio_write("too long", 0, 8, &w));  // more than the request's buffer holds
  ASSERT_TRUE(f.aio_write("XY", 6, 2, &w));
  ASSERT_TRUE(f.aio_wait(&w));
  f.close();
  EXPECT_EQ(content("a.bin"), "abcdefXY");
}

TEST_F(basic_file_test, volume_guid_name_keeps_backslashes) {
  basic_file_c f;
  const std::string guid = "//?/Volume{01234567-89ab-cdef-0123-456789abcdef}/x";
  EXPECT_FALSE(f.open(guid.c_str(), "r"));
  EXPECT_STREQ(f.name(), "\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x");
  EXPECT_EQ(f.last_error(), 3u);  // no such volume on this host
}

// A full disk: the stream takes the bytes into its buffer and refuses them at
// its flush, or at its close when never flushed; the handle refuses the write.
TEST_F(basic_file_test, full_disk_fails_flush_close_or_write) {
  struct {
    uint32_t flags;
    bool flush_first;
  } cases[] = {{0, true}, {0, false}, {uint32_t(open_raw_handle), true}};
  full_disk_c disk(host("full"));
  ASSERT_TRUE(disk.ready()) << disk.why();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.flags << " " << c.flush_first);
    const int before = basic_file_c::num_open_files();
    basic_file_c f;
    ASSERT_TRUE(f.open("C:/full/f.txt", "w", nullptr, c.flags)) << f.last_error();
    const bool stream = c.flags == 0;
    EXPECT_EQ(f.write("hello", 5), stream ? 5 : -1);
    if (c.flush_first) {
      EXPECT_EQ(f.flush(), !stream);  // a handle has nothing left to flush
      if (stream) EXPECT_EQ(f.last_error(), plat::ERROR_DISK_FULL);
      f.set_last_error(0);
    }
    EXPECT_EQ(f.close(), !stream || c.flush_first) << "a close that loses the buffer fails";
    if (stream && !c.flush_first) EXPECT_EQ(f.last_error(), plat::ERROR_DISK_FULL);
    EXPECT_EQ(basic_file_c::num_open_files(), before) << "the stream is gone even when its close failed";
  }
}

}  // namespace
