// A file's digest read through a descriptor is the one md5_hash64_file gives,
// at every size around the ends of a block and of a chunk, and a cancelled or
// unreadable read is no digest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "remove_tree.h"
#include "utl/digest.h"

namespace {

class digest_fd_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/digest_fd_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { ASSERT_TRUE(ha_test::remove_tree(dir)); }
  std::string dir;
};

struct cancel_c : md5_read_observer_c {
  bool cancelled() override { return true; }
};

TEST_F(digest_fd_test, SameDigestAsTheFilesAtEverySize) {
  // The caller supplies the read buffer, one full chunk long, and it is reused for each size.
  const size_t chunk = md5_file_chunk;
  std::unique_ptr<char[]> buffer(new char[chunk]);
  // 55 bytes is the longest text whose MD5 padding still fits its 64-byte block; 56 needs a second
  // one. The chunk sizes do the same for the step from one digest to folded chunk digests.
  for (const size_t size : {size_t(0), size_t(1), size_t(55), size_t(56), size_t(64), size_t(65), chunk - 1, chunk,
                            chunk + 1, 2 * chunk, 3 * chunk + 77}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = char((i * 131) ^ (i >> 9));
    const std::string path = dir + "/f" + std::to_string(size);
    std::ofstream(path, std::ios::binary) << data;
    bool file_ok = true, fd_ok = false;
    // file_ok is not checked because an empty file cannot be mapped: md5_hash64_file then gives 0
    // and a false flag, while the descriptor form gives the same 0 with a true flag.
    const uint64_t expected = md5_hash64_file(path.c_str(), &file_ok);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(md5_hash64_fd(fd, buffer.get(), &fd_ok), expected);
    EXPECT_TRUE(fd_ok);
    ::close(fd);
  }
}

TEST_F(digest_fd_test, ACancelledOrFailedReadIsNoDigest) {
  std::unique_ptr<char[]> buffer(new char[md5_file_chunk]);
  const std::string path = dir + "/f";
  std::ofstream(path, std::ios::binary) << "content";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  cancel_c cancel;
  // The flag starts true so that the call itself has to clear it. Opening a directory works, but
  // reading it fails, which gives a real read error further down.
  bool ok = true;
  EXPECT_EQ(md5_hash64_fd(fd, buffer.get(), &ok, &cancel), 0u);
  EXPECT_FALSE(ok);
  ::close(fd);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // read(2) fails on it
  ASSERT_GE(dir_fd, 0);
  ok = true;
  EXPECT_EQ(md5_hash64_fd(dir_fd, buffer.get(), &ok), 0u);
  EXPECT_FALSE(ok);
  ::close(dir_fd);
}

}  // namespace
